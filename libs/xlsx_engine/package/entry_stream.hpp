#pragma once

#include "xlsx_engine/package/archive.hpp"
#include "xlsx_engine/xml/xml_reader.hpp"

namespace xlsx_engine {

// Feeds a streaming XML reader from an opened entry. Data beyond the entry's
// declared size fails ("File is larger than its declared uncompressed size")
// rather than being inflated without end; a checksum mismatch fails as
// "Invalid checksum". The entry must outlive the reader.
XmlReader::Source entry_source(ZipEntry& entry);

}  // namespace xlsx_engine
