// The icon: a blue rounded tile with a white play triangle, and a small white arrow that
// points out of its lower right corner, for an address taken out of a video page.
#include <algorithm>
#include <cmath>

#include "app_icon.h"

namespace tolvane::gtk {

void DrawAppIcon(cairo_t* cr, int size) {
  const double s = size;
  const double r = s * 0.18;
  const double m = s * 0.04;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_arc(cr, s - m - r, m + r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - m - r, s - m - r, r, 0, M_PI / 2);
  cairo_arc(cr, m + r, s - m - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, m + r, m + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, s);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.22, 0.55, 0.95);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.10, 0.33, 0.75);
  cairo_set_source(cr, fill);
  cairo_fill(cr);
  cairo_pattern_destroy(fill);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, s * 0.30, s * 0.22);
  cairo_line_to(cr, s * 0.70, s * 0.45);
  cairo_line_to(cr, s * 0.30, s * 0.68);
  cairo_close_path(cr);
  cairo_fill(cr);

  cairo_set_line_width(cr, std::max(1.0, s * 0.07));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, s * 0.62, s * 0.62);
  cairo_line_to(cr, s * 0.84, s * 0.84);
  cairo_stroke(cr);
  cairo_move_to(cr, s * 0.86, s * 0.66);
  cairo_line_to(cr, s * 0.86, s * 0.86);
  cairo_line_to(cr, s * 0.66, s * 0.86);
  cairo_stroke(cr);
  cairo_restore(cr);
}

}  // namespace tolvane::gtk
