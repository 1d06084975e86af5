// Paints the whole screen in four quarters (red top left, green top right, blue bottom left, white
// bottom right) as the root window's background, which stays after this tool has ended.
//
//   x_paint_screen    (the display from DISPLAY)
#include <X11/Xlib.h>

#include <cstdio>

int main(int, char *argv[]) {
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const unsigned width = static_cast<unsigned>(DisplayWidth(display, screen));
    const unsigned height = static_cast<unsigned>(DisplayHeight(display, screen));
    const Pixmap picture =
        XCreatePixmap(display, root, width, height, static_cast<unsigned>(DefaultDepth(display, screen)));
    const GC gc = XCreateGC(display, picture, 0, nullptr);
    // TrueColor pixels of 24-bit depth: 0xRRGGBB.
    const unsigned long colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (unsigned quarter = 0; quarter < 4; ++quarter) {
        XSetForeground(display, gc, colours[quarter]);
        XFillRectangle(display, picture, gc, static_cast<int>(quarter % 2 * width / 2),
                       static_cast<int>(quarter / 2 * height / 2), width / 2, height / 2);
    }
    XSetWindowBackgroundPixmap(display, root, picture);
    XClearWindow(display, root);
    XFreeGC(display, gc);
    // The background must outlive this client, as xsetroot's does.
    XSetCloseDownMode(display, RetainPermanent);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
