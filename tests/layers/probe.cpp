// Compiled against one library alone (tests/layers/CMakeLists.txt): whether the
// header it is given can be seen from that library's layer.
#include TESSARO_PROBE_HEADER
