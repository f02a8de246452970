#include "xlsx_engine/convert/escher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "xlsx_engine/convert/le_bytes.hpp"
#include "xlsx_engine/convert/legacy_styles.hpp"

namespace xlsx_engine {

namespace {

bool is_container(const EscherRecord& r) { return (r.ver_instance & 0x0F) == 0x0F; }

// Calls `each` on every record of the run and, depth first in document order, on the records
// inside its containers; `each` returns whether to look inside a container. An explicit stack,
// since the nesting is the file's to choose.
template <class Each>
void walk_records(std::string_view bytes, Each&& each) {
  struct Level {
    std::vector<EscherRecord> records;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({split_escher_records(bytes)});
  while (!stack.empty()) {
    auto& level = stack.back();
    if (level.next == level.records.size()) {
      stack.pop_back();
      continue;
    }
    const EscherRecord r = level.records[level.next++];
    if (each(r) && is_container(r)) stack.push_back({split_escher_records(r.body)});
  }
}

// The sheet's column positions, worked out once per sheet. No record of its own matches a
// column past 99, so all of those share one width.
class ColumnPositions {
 public:
  explicit ColumnPositions(const std::vector<ColumnInfo>& columns) {
    for (std::uint32_t c = 0; c < widths_.size(); ++c) widths_[c] = column_width_pixels(columns, c);
  }
  std::uint32_t width(std::uint32_t col) const {
    return widths_[std::min<std::size_t>(col, widths_.size() - 1)];
  }
  // The widths of the columns to the left added one by one, as the position has always been
  // summed, and the part of this column that `dx` (1/1024 of it) covers.
  double offset(std::uint32_t col, std::uint32_t dx) {
    while (starts_.size() <= col) {
      starts_.push_back(starts_.back() + width(static_cast<std::uint32_t>(starts_.size() - 1)));
    }
    return starts_[col] + width(col) * dx / 1024.0;
  }

 private:
  std::array<std::uint32_t, 101> widths_{};
  std::vector<double> starts_{0.0};
};

double row_height_pixels(const RowHeights& rows, std::uint32_t row) {
  auto it = rows.find(row);
  return (it == rows.end() ? 255 : it->second) / 15.0;
}

// Row positions: rows without a record are 17 pixels, and each recorded row above moves
// what follows by its difference, summed once per sheet.
class RowPositions {
 public:
  explicit RowPositions(const RowHeights& rows) : rows_(rows) {
    double moved = 0;
    for (const auto& [row, height] : rows) {
      moved += height / 15.0 - 255 / 15.0;
      moved_after_.push_back({row, moved});
    }
  }
  double offset(std::uint32_t row, std::uint32_t dy) const {
    auto above =
        std::lower_bound(moved_after_.begin(), moved_after_.end(), row,
                         [](const auto& entry, std::uint32_t r) { return entry.first < r; });
    const double moved = above == moved_after_.begin() ? 0 : std::prev(above)->second;
    return row * (255 / 15.0) + moved + row_height_pixels(rows_, row) * dy / 256.0;
  }

 private:
  const RowHeights& rows_;
  std::vector<std::pair<std::uint32_t, double>> moved_after_;
};

std::int64_t emu(double pixels) { return static_cast<std::int64_t>(std::round(pixels * 9525)); }

}  // namespace

std::vector<EscherRecord> split_escher_records(std::string_view bytes) {
  std::vector<EscherRecord> records;
  std::uint64_t p = 0;
  while (bytes.size() >= 8 && p + 8 <= bytes.size()) {
    EscherRecord r;
    r.ver_instance = u16(bytes, p);
    r.record_type = u16(bytes, p + 2);
    const std::uint64_t length = u32(bytes, p + 4);
    if (r.record_type == 0) break;
    const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), p + 8 + length);
    r.body = bytes.substr(p + 8, end - (p + 8));
    records.push_back(r);
    p += 8 + length;
  }
  return records;
}

std::vector<StoredPicture> collect_blip_stores(std::string_view drawing_group) {
  std::vector<EscherRecord> stores;
  walk_records(drawing_group, [&](const EscherRecord& r) {
    if (r.record_type != 0xF001) return true;
    stores.push_back(r);
    return false;
  });
  std::vector<StoredPicture> pictures;
  for (const auto& store : stores) {
    for (const auto& entry : split_escher_records(store.body)) {
      if (entry.record_type != 0xF007 || entry.body.size() < 36) continue;
      const std::size_t start = 36 + static_cast<std::uint8_t>(entry.body[33]);
      if (start + 8 > entry.body.size()) continue;
      const auto ver_instance = u16(entry.body, start);
      const auto type = u16(entry.body, start + 2);
      StoredPicture picture;
      picture.kind = type == 0xF01E   ? StoredPicture::Kind::Png
                     : type == 0xF01D ? StoredPicture::Kind::Jpeg
                                      : StoredPicture::Kind::Other;
      const std::size_t data = start + (((ver_instance >> 4) & 1) ? 41 : 25);
      if (data < entry.body.size()) picture.bytes = std::string(entry.body.substr(data));
      pictures.push_back(std::move(picture));
    }
  }
  return pictures;
}

namespace {

// The picture of one shape container, when it has an anchor and names a picture.
void add_picture_anchor(const EscherRecord& record, std::vector<PictureAnchor>& anchors) {
  std::optional<PictureAnchor> anchor;
  std::optional<std::uint32_t> blip;
  for (const auto& child : split_escher_records(record.body)) {
    if (child.record_type == 0xF010 && child.body.size() >= 18) {
      const auto b = child.body;
      anchor = PictureAnchor{u16(b, 2),  u16(b, 4),  u16(b, 6),  u16(b, 8),
                             u16(b, 10), u16(b, 12), u16(b, 14), u16(b, 16)};
    } else if (child.record_type == 0xF00B) {
      for (std::size_t at = 0; at + 6 <= child.body.size(); at += 6) {
        const auto id = u16(child.body, at);
        if ((id & 0x3FFF) != 0x0104) continue;
        if (!(id & 0x8000)) blip = u32(child.body, at + 2);
        break;
      }
    }
  }
  if (anchor && blip) {
    anchor->blip = *blip;
    anchors.push_back(*anchor);
  }
}

bool take_shape(const EscherRecord& r, std::vector<PictureAnchor>& anchors) {
  if (r.record_type != 0xF004) return true;
  add_picture_anchor(r, anchors);
  return false;
}

}  // namespace

void collect_picture_anchors(const EscherRecord& record, std::vector<PictureAnchor>& anchors) {
  if (!take_shape(record, anchors) || !is_container(record)) return;
  walk_records(record.body, [&](const EscherRecord& r) { return take_shape(r, anchors); });
}

std::optional<SheetDrawing> build_sheet_drawing(std::string_view sheet_drawing,
                                                const std::vector<StoredPicture>& store,
                                                std::map<std::uint32_t, std::string>& media_names,
                                                const std::vector<ColumnInfo>& columns,
                                                const RowHeights& rows) {
  std::vector<PictureAnchor> anchors;
  walk_records(sheet_drawing, [&](const EscherRecord& r) { return take_shape(r, anchors); });
  ColumnPositions x_of(columns);
  const RowPositions y_of(rows);
  SheetDrawing drawing;
  std::string body, rels;
  std::map<std::uint32_t, std::size_t> rel_of;
  std::size_t written = 0;
  for (std::size_t k = 0; k < anchors.size(); ++k) {
    const auto& a = anchors[k];
    const std::size_t number = k + 1;
    if (a.col_right == 0xFFFF || a.row_bottom == 0xFFFF || a.blip == 0 || a.blip > store.size()) {
      continue;
    }
    const auto& picture = store[a.blip - 1];
    if (picture.bytes.empty() || picture.kind == StoredPicture::Kind::Other) continue;
    auto name = media_names.find(a.blip);
    if (name == media_names.end()) {
      const std::string file =
          fmt::format("image{}.{}", media_names.size() + 1,
                      picture.kind == StoredPicture::Kind::Png ? "png" : "jpg");
      name = media_names.emplace(a.blip, file).first;
      drawing.media.push_back({"xl/media/" + file, picture.bytes});
    }
    auto rel = rel_of.find(a.blip);
    if (rel == rel_of.end()) {
      rel = rel_of.emplace(a.blip, rel_of.size() + 1).first;
      rels += fmt::format(
          R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/{}"/>)",
          rel->second, name->second);
    }
    const double x1 = x_of.offset(a.col_left, a.dx_left);
    const double y1 = y_of.offset(a.row_top, a.dy_top);
    const double x2 = x_of.offset(a.col_right, a.dx_right);
    const double y2 = y_of.offset(a.row_bottom, a.dy_bottom);
    body += fmt::format(
        R"(<xdr:twoCellAnchor editAs="oneCell"><xdr:from><xdr:col>{}</xdr:col><xdr:colOff>{}</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>{}</xdr:rowOff></xdr:from><xdr:to><xdr:col>{}</xdr:col><xdr:colOff>{}</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>{}</xdr:rowOff></xdr:to><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="{}" name="Picture {}"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed="rId{}"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:twoCellAnchor>)",
        a.col_left, emu(x_of.width(a.col_left) * a.dx_left / 1024.0), a.row_top,
        emu(row_height_pixels(rows, a.row_top) * a.dy_top / 256.0), a.col_right,
        emu(x_of.width(a.col_right) * a.dx_right / 1024.0), a.row_bottom,
        emu(row_height_pixels(rows, a.row_bottom) * a.dy_bottom / 256.0), number, number,
        rel->second, emu(x1), emu(y1), emu(std::max(x2 - x1, 0.0)), emu(std::max(y2 - y1, 0.0)));
    ++written;
  }
  if (written == 0) return std::nullopt;
  drawing.drawing_xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
      body + "</xdr:wsDr>";
  drawing.rels_xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
      rels + "</Relationships>";
  return drawing;
}

}  // namespace xlsx_engine
