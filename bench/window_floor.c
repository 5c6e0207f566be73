/* The floor under the first frame of a React Native screen: a GTK window whose one widget
 * prints a line when it is first drawn, after the same engine library has evaluated the
 * bundle given (which fails early without a host: what counts is reading, parsing and
 * running it). bench/first_frame.py puts vexari's exec-to-first-frame beside this one's. */
#include <JavaScriptCore/JavaScript.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static void draw(GtkDrawingArea* area, cairo_t* cr, int w, int h, gpointer data) {
  static int drawn = 0;
  if (!drawn++) fprintf(stderr, "the app's screen is drawn\n");
}

int main(int argc, char** argv) {
  gtk_init();
  GtkWidget* window = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 390, 844);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area), draw, NULL, NULL);
  gtk_window_set_child(GTK_WINDOW(window), area);
  JSGlobalContextRef ctx = JSGlobalContextCreate(NULL);
  if (argc > 1) {
    gchar* text = NULL;
    if (g_file_get_contents(argv[1], &text, NULL, NULL)) {
      JSStringRef bundle = JSStringCreateWithUTF8CString(text);
      JSEvaluateScript(ctx, bundle, NULL, NULL, 1, NULL);
      JSStringRelease(bundle);
      g_free(text);
    }
  }
  gtk_window_present(GTK_WINDOW(window));
  for (;;) g_main_context_iteration(NULL, TRUE);
}
