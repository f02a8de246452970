// Built with the shared helpers' include folders only: a library above them is not found.
#include "xlsx_engine/xml/xml_reader.hpp"

int main() { return 0; }
