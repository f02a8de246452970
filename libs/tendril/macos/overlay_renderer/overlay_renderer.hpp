#pragma once
// The agent cursor's renderer: plain exported functions over fixed-layout records, which the
// overlay process calls on its main thread. It owns every overlay window (the pointer, its
// label bubble, the click ripple, the target highlight, the text caret marker and the drag
// trail), drawn through platform/desktop's overlay plane. Callers give top-left screen points;
// the plane's windows take the framework's bottom-left ones, converted with the main display's
// height.

#include <cstdint>

#include "tendril/macos/overlay_renderer/overlay_records.hpp"

extern "C" {

void tendril_cursor_overlay_style(const TendrilCursorStyle* style);
bool tendril_cursor_overlay_image(int slot, const char* path, double hotspot_x, double hotspot_y);
bool tendril_cursor_overlay_run(const TendrilCursorPoint* points, std::uint64_t count,
                                const TendrilCursorRunParams* params);
void tendril_cursor_overlay_show();
void tendril_cursor_overlay_hide();
void tendril_cursor_overlay_rest();
void tendril_cursor_overlay_stop();
void tendril_cursor_overlay_idle();
void tendril_cursor_overlay_drag_begin(bool trail, double x, double y);
void tendril_cursor_overlay_drag_end(bool place, double x, double y);
bool tendril_cursor_overlay_drag_active();
void tendril_cursor_overlay_caret(double x, double y, double width, double height);
void tendril_cursor_overlay_caret_clear();
void tendril_cursor_overlay_caret_follow(bool visible, double x, double y, double width,
                                         double height);
double tendril_cursor_overlay_label_width(const char* label);
bool tendril_cursor_overlay_initial_point(double* point);
bool tendril_cursor_overlay_screen(TendrilScreenInfo* info, double x, double y);

}  // extern "C"
