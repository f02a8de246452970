// Built with the shared helpers' include folders: their headers are found.
#include "common/encoding/ascii.hpp"

int main() { return pelto::encoding::is_ascii_space(' ') ? 0 : 1; }
