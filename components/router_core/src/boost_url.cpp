// Boost.URL's compiled part, built here once for the whole program: no other library
// may include <boost/url/src.hpp> again.
#include <boost/url/src.hpp>
