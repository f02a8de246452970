// Beast is compiled once, here, rather than in every file that includes it
// (BOOST_BEAST_SEPARATE_COMPILATION is set for the whole project).
#include <boost/beast/src.hpp>
