// Built with one library's include folders: the header named by LAYERING_HEADER is found only
// when that library links the one that owns it.
#include LAYERING_HEADER

int main() { return 0; }
