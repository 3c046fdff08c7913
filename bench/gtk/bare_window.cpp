// The comparison window for the start-up figure: a stock GTK 3 window with the same widgets as
// Tolvane's (a GtkLayout, two entries, a text view, two drawing areas) and no WebKit.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(layout, 223, 197);
  gtk_container_add(GTK_CONTAINER(window), layout);
  struct Place {
    GtkWidget* widget;
    int x, y, w, h;
  };
  const Place places[] = {
      {gtk_drawing_area_new(), 48, 147, 136, 29},
      {gtk_drawing_area_new(), 68, 56, 80, 40},
      {gtk_text_view_new(), 296, 72, 208, 240},
      {gtk_entry_new(), 14, 109, 192, 32},
      {gtk_entry_new(), 17, 13, 192, 32},
      {gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), 488, 40, 272, 344},
  };
  for (const Place& p : places) {
    gtk_widget_set_size_request(p.widget, p.w, p.h);
    gtk_layout_put(GTK_LAYOUT(layout), p.widget, p.x, p.y);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
