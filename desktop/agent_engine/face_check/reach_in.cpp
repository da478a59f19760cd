// Outside the engine, an internal header is out of reach; agent_engine_face_holds expects
// this file not to compile.
#include "plan/planning.hpp"
