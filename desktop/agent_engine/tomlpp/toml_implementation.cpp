// toml++ built here, with its own assertions on, for the sanitizer build: the
// distribution's library is a release build, where a broken assumption of the reader goes
// unseen on users' files.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
