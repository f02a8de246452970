#pragma once
// The drawing pass of open: every worksheet's drawing as Visual records
// (pictures, charts, shapes and group members, slicer frames) and its
// embedded objects, with ids unique in the workbook.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx_engine/model/sheet_records.hpp"
#include "xlsx_engine/model/source_formats.hpp"
#include "xlsx_engine/model/visual_records.hpp"
#include "xlsx_engine/reply/engine_error.hpp"
#include "xlsx_engine/visuals/shapes.hpp"
#include "xlsx_engine/visuals/vml_objects.hpp"

namespace xlsx_engine {

class Archive;

struct SheetVisualSource {
  std::string sheet_id;
  std::string path;  // the worksheet part
  std::vector<VmlObject> vml_objects;
};

// Sheet by sheet in workbook order; the first error of a drawing, chart or
// group member ends the pass.
EngineResult<std::vector<Visual>> collect_sheet_visuals(
    Archive& archive, const std::vector<SheetVisualSource>& sheets, const DrawingTheme& theme,
    SourceFormatContext& source_formats);

// The comment picture's media path when its id is exactly the one asked for.
std::optional<std::string> match_comment_picture(std::string_view requested_id,
                                                 const CommentInfo& comment);

}  // namespace xlsx_engine
