// Boost.URL's implementation, compiled once for the whole agent: Debian's Boost gives the
// library only as headers here (no libboost_url to link), and both the HTTP server's query
// parameters and the outgoing URLs of the probe engine use it, so it sits in the layer below
// both.
#include <boost/url/src.hpp>
