// A pointer on a Wayland compositor's seat, for end-to-end tests: moves,
// presses and releases as a mouse plugged into the machine would, through
// the compositor's virtual pointer protocol.
//
//   wl-pointer WIDTH HEIGHT COMMAND...
//     move X Y       moves to X, Y of the WIDTH x HEIGHT layout
//     down|up|click BUTTON  left, right or middle
//     sleep MS
//     hold           keeps the pointer plugged in until standard input closes
//
// The seat has a pointer only while some virtual pointer exists, and a client
// that sees the seat's pointer come and go may miss the events in between: a
// desktop keeps one held for its whole life, and commands move that cursor.
#include "virtual-pointer-client.h"

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

static struct zwlr_virtual_pointer_manager_v1 *manager;
static struct wl_seat *seat;

static void global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                   uint32_t version)
{
    (void)data;
    (void)version;
    if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
}

static void global_remove(void *data, struct wl_registry *registry, uint32_t name)
{
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static uint32_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

static int button_code(const char *name)
{
    if (strcmp(name, "left") == 0)
        return BTN_LEFT;
    if (strcmp(name, "right") == 0)
        return BTN_RIGHT;
    if (strcmp(name, "middle") == 0)
        return BTN_MIDDLE;
    fprintf(stderr, "wl-pointer: no button '%s'\n", name);
    exit(2);
}

// Runs the command at words[0]; returns how many further words it took, or
// -1 when it cannot be read.
static int run(struct wl_display *display, struct zwlr_virtual_pointer_v1 *pointer,
               uint32_t width, uint32_t height, char **words, int count)
{
    const char *command = words[0];
    int used = 0;
    if (strcmp(command, "move") == 0 && count > 2) {
        const uint32_t x = (uint32_t)atoi(words[1]), y = (uint32_t)atoi(words[2]);
        zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
        zwlr_virtual_pointer_v1_frame(pointer);
        used = 2;
    } else if ((strcmp(command, "down") == 0 || strcmp(command, "up") == 0 ||
                strcmp(command, "click") == 0) &&
               count > 1) {
        const int button = button_code(words[1]);
        if (strcmp(command, "up") != 0) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), button, WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (strcmp(command, "click") == 0) {
            wl_display_roundtrip(display);
            usleep(30000);
        }
        if (strcmp(command, "down") != 0) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), button, WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        used = 1;
    } else if (strcmp(command, "sleep") == 0 && count > 1) {
        wl_display_roundtrip(display);
        usleep((useconds_t)atoi(words[1]) * 1000);
        used = 1;
    } else {
        fprintf(stderr, "wl-pointer: cannot read '%s'\n", command);
        return -1;
    }
    wl_display_roundtrip(display);
    return used;
}

// Waits until standard input closes.
static void hold(struct wl_display *display)
{
    char buffer[256];
    while (fread(buffer, 1, sizeof buffer, stdin) > 0)
        ;
    wl_display_roundtrip(display);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: wl-pointer WIDTH HEIGHT [move X Y|down B|up B|click B|sleep MS]...\n");
        return 2;
    }
    const uint32_t width = (uint32_t)atoi(argv[1]), height = (uint32_t)atoi(argv[2]);
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "wl-pointer: no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!manager) {
        fprintf(stderr, "wl-pointer: the compositor has no virtual pointer\n");
        return 1;
    }
    struct zwlr_virtual_pointer_v1 *pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "hold") == 0) {
            wl_display_roundtrip(display);
            hold(display);
            continue;
        }
        const int used = run(display, pointer, width, height, argv + i, argc - i);
        if (used < 0)
            return 2;
        i += used;
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
