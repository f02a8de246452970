#pragma once
// Cleaning up the staging area of inbound transfers that were abandoned.

#include <filesystem>

namespace pelto::node_runtime::transfer {

// Removes abandoned transfer staging directories: those without a readable meta.json,
// and those whose meta.json is at least an hour old, together with a partial file the
// record staged beside its target. The partial file is deleted only when the record's id
// is a plain name and the file is exactly ".pelto-<id>.partial" beside an absolute
// target, so a crafted record cannot reach other files. Errors are ignored.
void prune_transfer_staging(const std::filesystem::path& transfers_dir);

}  // namespace pelto::node_runtime::transfer
