// Boost.JSON, header-only: its implementation, compiled once for the tests.
#include <boost/json/src.hpp>
