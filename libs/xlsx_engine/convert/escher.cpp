#include "xlsx_engine/convert/escher.hpp"

#include <fmt/format.h>

#include <cmath>

#include "xlsx_engine/convert/le_bytes.hpp"
#include "xlsx_engine/convert/legacy_styles.hpp"

namespace xlsx_engine {

namespace {

bool is_container(const EscherRecord& r) { return (r.ver_instance & 0x0F) == 0x0F; }

void find_stores(std::string_view bytes, std::vector<EscherRecord>& stores) {
  for (const auto& r : split_escher_records(bytes)) {
    if (r.record_type == 0xF001) {
      stores.push_back(r);
    } else if (is_container(r)) {
      find_stores(r.body, stores);
    }
  }
}

double column_offset_pixels(const std::vector<ColumnInfo>& columns, std::uint32_t col,
                            std::uint32_t dx) {
  double x = 0;
  for (std::uint32_t c = 0; c < col; ++c) x += column_width_pixels(columns, c);
  return x + column_width_pixels(columns, col) * dx / 1024.0;
}

double row_height_pixels(const RowHeights& rows, std::uint32_t row) {
  auto it = rows.find(row);
  return (it == rows.end() ? 255 : it->second) / 15.0;
}

double row_offset_pixels(const RowHeights& rows, std::uint32_t row, std::uint32_t dy) {
  // Rows without a record are 17 pixels; only the recorded ones are visited.
  double y = row * (255 / 15.0);
  for (auto it = rows.begin(); it != rows.end() && it->first < row; ++it) {
    y += it->second / 15.0 - 255 / 15.0;
  }
  return y + row_height_pixels(rows, row) * dy / 256.0;
}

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
  find_stores(drawing_group, stores);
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

void collect_picture_anchors(const EscherRecord& record, std::vector<PictureAnchor>& anchors) {
  if (record.record_type == 0xF004) {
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
    return;
  }
  if (is_container(record)) {
    for (const auto& child : split_escher_records(record.body))
      collect_picture_anchors(child, anchors);
  }
}

std::optional<SheetDrawing> build_sheet_drawing(std::string_view sheet_drawing,
                                                const std::vector<StoredPicture>& store,
                                                std::map<std::uint32_t, std::string>& media_names,
                                                const std::vector<ColumnInfo>& columns,
                                                const RowHeights& rows) {
  std::vector<PictureAnchor> anchors;
  for (const auto& r : split_escher_records(sheet_drawing)) collect_picture_anchors(r, anchors);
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
    const double x1 = column_offset_pixels(columns, a.col_left, a.dx_left);
    const double y1 = row_offset_pixels(rows, a.row_top, a.dy_top);
    const double x2 = column_offset_pixels(columns, a.col_right, a.dx_right);
    const double y2 = row_offset_pixels(rows, a.row_bottom, a.dy_bottom);
    body += fmt::format(
        R"(<xdr:twoCellAnchor editAs="oneCell"><xdr:from><xdr:col>{}</xdr:col><xdr:colOff>{}</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>{}</xdr:rowOff></xdr:from><xdr:to><xdr:col>{}</xdr:col><xdr:colOff>{}</xdr:colOff><xdr:row>{}</xdr:row><xdr:rowOff>{}</xdr:rowOff></xdr:to><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="{}" name="Picture {}"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed="rId{}"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x="{}" y="{}"/><a:ext cx="{}" cy="{}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/></xdr:twoCellAnchor>)",
        a.col_left, emu(column_width_pixels(columns, a.col_left) * a.dx_left / 1024.0), a.row_top,
        emu(row_height_pixels(rows, a.row_top) * a.dy_top / 256.0), a.col_right,
        emu(column_width_pixels(columns, a.col_right) * a.dx_right / 1024.0), a.row_bottom,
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
