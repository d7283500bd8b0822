// rl: input events (SDL events and the injected test events) and the input queries.
#include "platform/rl/rl_internal.h"

#include <cstdlib>

using namespace rl_internal;

namespace rl_internal {

namespace {

// ---- Key mapping (SDL scancodes to raylib keys) ----

struct KeyPair {
    SDL_Scancode scancode;
    int key;
};

// Lookups scan this table from the start and take the first match. Keys and scancodes that are not
// listed map to KEY_NULL or SDL_SCANCODE_UNKNOWN.
constexpr KeyPair KEY_TABLE[] = {
    {SDL_SCANCODE_APOSTROPHE, KEY_APOSTROPHE}, {SDL_SCANCODE_COMMA, KEY_COMMA},
    {SDL_SCANCODE_MINUS, KEY_MINUS}, {SDL_SCANCODE_PERIOD, KEY_PERIOD}, {SDL_SCANCODE_SLASH, KEY_SLASH},
    {SDL_SCANCODE_0, KEY_ZERO}, {SDL_SCANCODE_1, KEY_ONE}, {SDL_SCANCODE_2, KEY_TWO}, {SDL_SCANCODE_3, KEY_THREE},
    {SDL_SCANCODE_4, KEY_FOUR}, {SDL_SCANCODE_5, KEY_FIVE}, {SDL_SCANCODE_6, KEY_SIX}, {SDL_SCANCODE_7, KEY_SEVEN},
    {SDL_SCANCODE_8, KEY_EIGHT}, {SDL_SCANCODE_9, KEY_NINE}, {SDL_SCANCODE_SEMICOLON, KEY_SEMICOLON},
    {SDL_SCANCODE_EQUALS, KEY_EQUAL}, {SDL_SCANCODE_A, KEY_A}, {SDL_SCANCODE_B, KEY_B}, {SDL_SCANCODE_C, KEY_C},
    {SDL_SCANCODE_D, KEY_D}, {SDL_SCANCODE_E, KEY_E}, {SDL_SCANCODE_F, KEY_F}, {SDL_SCANCODE_G, KEY_G},
    {SDL_SCANCODE_H, KEY_H}, {SDL_SCANCODE_I, KEY_I}, {SDL_SCANCODE_J, KEY_J}, {SDL_SCANCODE_K, KEY_K},
    {SDL_SCANCODE_L, KEY_L}, {SDL_SCANCODE_M, KEY_M}, {SDL_SCANCODE_N, KEY_N}, {SDL_SCANCODE_O, KEY_O},
    {SDL_SCANCODE_P, KEY_P}, {SDL_SCANCODE_Q, KEY_Q}, {SDL_SCANCODE_R, KEY_R}, {SDL_SCANCODE_S, KEY_S},
    {SDL_SCANCODE_T, KEY_T}, {SDL_SCANCODE_U, KEY_U}, {SDL_SCANCODE_V, KEY_V}, {SDL_SCANCODE_W, KEY_W},
    {SDL_SCANCODE_X, KEY_X}, {SDL_SCANCODE_Y, KEY_Y}, {SDL_SCANCODE_Z, KEY_Z},
    {SDL_SCANCODE_LEFTBRACKET, KEY_LEFT_BRACKET}, {SDL_SCANCODE_BACKSLASH, KEY_BACKSLASH},
    {SDL_SCANCODE_RIGHTBRACKET, KEY_RIGHT_BRACKET}, {SDL_SCANCODE_GRAVE, KEY_GRAVE},
    {SDL_SCANCODE_SPACE, KEY_SPACE}, {SDL_SCANCODE_ESCAPE, KEY_ESCAPE}, {SDL_SCANCODE_RETURN, KEY_ENTER},
    {SDL_SCANCODE_TAB, KEY_TAB}, {SDL_SCANCODE_BACKSPACE, KEY_BACKSPACE}, {SDL_SCANCODE_INSERT, KEY_INSERT},
    {SDL_SCANCODE_DELETE, KEY_DELETE}, {SDL_SCANCODE_RIGHT, KEY_RIGHT}, {SDL_SCANCODE_LEFT, KEY_LEFT},
    {SDL_SCANCODE_DOWN, KEY_DOWN}, {SDL_SCANCODE_UP, KEY_UP}, {SDL_SCANCODE_PAGEUP, KEY_PAGE_UP},
    {SDL_SCANCODE_PAGEDOWN, KEY_PAGE_DOWN}, {SDL_SCANCODE_HOME, KEY_HOME}, {SDL_SCANCODE_END, KEY_END},
    {SDL_SCANCODE_CAPSLOCK, KEY_CAPS_LOCK}, {SDL_SCANCODE_SCROLLLOCK, KEY_SCROLL_LOCK},
    {SDL_SCANCODE_NUMLOCKCLEAR, KEY_NUM_LOCK}, {SDL_SCANCODE_PRINTSCREEN, KEY_PRINT_SCREEN},
    {SDL_SCANCODE_PAUSE, KEY_PAUSE}, {SDL_SCANCODE_F1, KEY_F1}, {SDL_SCANCODE_F2, KEY_F2},
    {SDL_SCANCODE_F3, KEY_F3}, {SDL_SCANCODE_F4, KEY_F4}, {SDL_SCANCODE_F5, KEY_F5}, {SDL_SCANCODE_F6, KEY_F6},
    {SDL_SCANCODE_F7, KEY_F7}, {SDL_SCANCODE_F8, KEY_F8}, {SDL_SCANCODE_F9, KEY_F9}, {SDL_SCANCODE_F10, KEY_F10},
    {SDL_SCANCODE_F11, KEY_F11}, {SDL_SCANCODE_F12, KEY_F12}, {SDL_SCANCODE_LSHIFT, KEY_LEFT_SHIFT},
    {SDL_SCANCODE_LCTRL, KEY_LEFT_CONTROL}, {SDL_SCANCODE_LALT, KEY_LEFT_ALT}, {SDL_SCANCODE_LGUI, KEY_LEFT_SUPER},
    {SDL_SCANCODE_RSHIFT, KEY_RIGHT_SHIFT}, {SDL_SCANCODE_RCTRL, KEY_RIGHT_CONTROL},
    {SDL_SCANCODE_RALT, KEY_RIGHT_ALT}, {SDL_SCANCODE_RGUI, KEY_RIGHT_SUPER},
    {SDL_SCANCODE_APPLICATION, KEY_KB_MENU}, {SDL_SCANCODE_KP_0, KEY_KP_0}, {SDL_SCANCODE_KP_1, KEY_KP_1},
    {SDL_SCANCODE_KP_2, KEY_KP_2}, {SDL_SCANCODE_KP_3, KEY_KP_3}, {SDL_SCANCODE_KP_4, KEY_KP_4},
    {SDL_SCANCODE_KP_5, KEY_KP_5}, {SDL_SCANCODE_KP_6, KEY_KP_6}, {SDL_SCANCODE_KP_7, KEY_KP_7},
    {SDL_SCANCODE_KP_8, KEY_KP_8}, {SDL_SCANCODE_KP_9, KEY_KP_9}, {SDL_SCANCODE_KP_PERIOD, KEY_KP_DECIMAL},
    {SDL_SCANCODE_KP_DIVIDE, KEY_KP_DIVIDE}, {SDL_SCANCODE_KP_MULTIPLY, KEY_KP_MULTIPLY},
    {SDL_SCANCODE_KP_MINUS, KEY_KP_SUBTRACT}, {SDL_SCANCODE_KP_PLUS, KEY_KP_ADD},
    {SDL_SCANCODE_KP_ENTER, KEY_KP_ENTER}, {SDL_SCANCODE_KP_EQUALS, KEY_KP_EQUAL},
};

// Uses a linear scan. An unlisted scancode gives KEY_NULL, which handleEvent's key <= 0 test then
// drops.
int keyFromScancode(SDL_Scancode scancode) {
    for (const KeyPair &pair : KEY_TABLE) {
        if (pair.scancode == scancode) return pair.key;
    }
    return KEY_NULL;
}

// Reverse of keyFromScancode, used by rlInjectKey; SDL_SCANCODE_UNKNOWN tells the caller that the
// key has no mapping.
SDL_Scancode scancodeFromKey(int key) {
    for (const KeyPair &pair : KEY_TABLE) {
        if (pair.key == key) return pair.scancode;
    }
    return SDL_SCANCODE_UNKNOWN;
}

// raylib mouse button from an SDL button (-1 when unknown).
int mouseButtonFromSdl(Uint8 button) {
    switch (button) {
    case SDL_BUTTON_LEFT: return MOUSE_BUTTON_LEFT;
    case SDL_BUTTON_RIGHT: return MOUSE_BUTTON_RIGHT;
    case SDL_BUTTON_MIDDLE: return MOUSE_BUTTON_MIDDLE;
    case SDL_BUTTON_X1: return MOUSE_BUTTON_SIDE;
    case SDL_BUTTON_X2: return MOUSE_BUTTON_EXTRA;
    default: return -1;
    }
}

// Gives 0 for an unmapped button. SDL numbers its buttons from 1, so 0 never names a real button,
// and rlInjectMouseButton gives up when it sees it.
Uint8 sdlButtonFromMouse(int button) {
    switch (button) {
    case MOUSE_BUTTON_LEFT: return SDL_BUTTON_LEFT;
    case MOUSE_BUTTON_RIGHT: return SDL_BUTTON_RIGHT;
    case MOUSE_BUTTON_MIDDLE: return SDL_BUTTON_MIDDLE;
    case MOUSE_BUTTON_SIDE: return SDL_BUTTON_X1;
    case MOUSE_BUTTON_EXTRA: return SDL_BUTTON_X2;
    default: return 0;
    }
}

}  // namespace

// A drop outside a begin/complete group first clears the list, so a lone drop replaces earlier
// ones, while files within one group build up. The char* list is rebuilt after every push because
// push_back may reallocate and move the strings, which would leave the earlier data() pointers
// invalid.
void setDropped(const std::string &path) {
    if (!platform.drop_in_progress) ClearDroppedFiles();
    platform.dropped.push_back(path);
    platform.dropped_ptrs.clear();
    for (std::string &p : platform.dropped) platform.dropped_ptrs.push_back(p.data());
}

// Down flags follow key and button events both ways, but pressed and released flags are only ever
// set here and never cleared here.
void handleEvent(const SDL_Event &e) {
    switch (e.type) {
    case SDL_QUIT: platform.close_requested = true; break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
            platform.close_requested = true;
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SHOWN ||
                   e.window.event == SDL_WINDOWEVENT_RESTORED) {
            platform.frame_current = false;  // the system wants the window's pixels again
        } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            // The frame is reallocated only on a real size change, but resized is set either way.
            if (e.window.data1 != platform.screen_w || e.window.data2 != platform.screen_h) {
                resizeFrame(e.window.data1, e.window.data2);
            }
            platform.resized = true;
        }
        break;
    case SDL_KEYDOWN: {
        // Auto-repeat events are skipped, so holding a key gives one press and one queued key.
        if (e.key.repeat != 0) break;
        int key = keyFromScancode(e.key.keysym.scancode);
        // Keys outside 1..MAX_KEYS-1, including KEY_NULL from unmapped scancodes, are dropped so
        // the flag arrays are always indexed in range.
        if (key <= 0 || key >= MAX_KEYS) break;
        platform.key_down[key] = true;
        platform.key_pressed[key] = true;
        // The queue holds at most MAX_QUEUE (16) keys. Extra presses still set the flags but are
        // not queued until GetKeyPressed drains the queue.
        if (static_cast<int>(platform.key_queue.size()) < MAX_QUEUE) platform.key_queue.push_back(key);
        break;
    }
    case SDL_KEYUP: {
        int key = keyFromScancode(e.key.keysym.scancode);
        if (key <= 0 || key >= MAX_KEYS) break;
        platform.key_down[key] = false;
        platform.key_released[key] = true;
        break;
    }
    case SDL_TEXTINPUT: {
        const char *p = e.text.text;
        // One text event can carry several codepoints. nextCodepoint reports how many bytes each
        // one used, and an invalid sequence advances one byte, so the loop always reaches the
        // terminator.
        while (*p != '\0') {
            int size = 1;
            int code = nextCodepoint(p, &size);
            if (static_cast<int>(platform.char_queue.size()) < MAX_QUEUE) platform.char_queue.push_back(code);
            p += size;
        }
        break;
    }
    case SDL_MOUSEMOTION:
        platform.mouse = {static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)};
        break;
    case SDL_MOUSEBUTTONDOWN: {
        int button = mouseButtonFromSdl(e.button.button);
        if (button < 0) break;
        // mouseButtonFromSdl returns only raylib's button values 0 to 4, which fit within
        // MAX_MOUSE_BUTTONS (8).
        platform.mouse_down[button] = true;
        platform.mouse_pressed[button] = true;
        break;
    }
    case SDL_MOUSEBUTTONUP: {
        int button = mouseButtonFromSdl(e.button.button);
        if (button < 0) break;
        platform.mouse_down[button] = false;
        platform.mouse_released[button] = true;
        break;
    }
    case SDL_MOUSEWHEEL: {
        // preciseY keeps fractional steps. A flipped direction is negated so a positive move
        // always means the same way, and moves add up over all the events handled.
        float move = e.wheel.preciseY;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) move = -move;
        platform.wheel += move;
        break;
    }
    case SDL_DROPBEGIN:
        // Starting a group clears the earlier drops and marks the group, so setDropped appends
        // instead of replacing.
        ClearDroppedFiles();
        platform.drop_in_progress = true;
        break;
    case SDL_DROPCOMPLETE: platform.drop_in_progress = false; break;
    case SDL_DROPFILE: {
        // SDL gives no drop position: take the pointer's place over the window where the system can tell it.
        const char *driver = SDL_GetCurrentVideoDriver();
        // The pointer is read only under the x11 driver; with other drivers mouse keeps its last
        // value. The global position becomes window-relative by subtracting the window's position.
        if (driver != nullptr && SDL_strcmp(driver, "x11") == 0 && platform.window != nullptr) {
            int gx = 0, gy = 0, wx = 0, wy = 0;
            SDL_GetGlobalMouseState(&gx, &gy);
            SDL_GetWindowPosition(platform.window, &wx, &wy);
            platform.mouse = {static_cast<float>(gx - wx), static_cast<float>(gy - wy)};
        }
        if (e.drop.file != nullptr) {
            setDropped(e.drop.file);
            // The event owns this string; setDropped copies it into a std::string before it is
            // freed.
            SDL_free(e.drop.file);
        }
        break;
    }
    default:
        // An inject_event of 0 means no type was registered, so the check stops a zero type from
        // matching. pushInjected allocated the payload with new, and the event owns it, so it is
        // deleted here after use. Both kinds move the mouse, and only a file drop adds a path.
        if (platform.inject_event != 0 && e.type == platform.inject_event) {
            auto *payload = static_cast<InjectPayload *>(e.user.data1);
            if (payload == nullptr) break;
            platform.mouse = {payload->x, payload->y};
            if (e.user.code == inject_file_drop) setDropped(payload->path);
            delete payload;
        }
        break;
    }
}

// Drop every pending event, freeing what injected or drop events own.
void discardEvents() {
    // Used when pending events will not reach handleEvent; without these frees the drop strings
    // and injected payloads would never be released.
    SDL_Event e;
    while (SDL_PollEvent(&e) == 1) {
        if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) SDL_free(e.drop.file);
        if (platform.inject_event != 0 && e.type == platform.inject_event) {
            delete static_cast<InjectPayload *>(e.user.data1);
        }
    }
}

// Returns false before the window is ready. Events below SDL_USEREVENT get the current tick count
// as their timestamp, while user-range events are queued as built. The result is true only when
// SDL_PushEvent returns 1, meaning the event was queued.
bool pushEvent(SDL_Event &e) {
    if (!platform.ready) return false;
    if (e.type != SDL_USEREVENT && e.type < SDL_USEREVENT) {
        e.common.timestamp = SDL_GetTicks();
    }
    return SDL_PushEvent(&e) == 1;
}

// The queued event owns the payload until handleEvent or discardEvents deletes it; if SDL refuses
// the event, the payload is deleted here. A null path becomes an empty string.
void pushInjected(int kind, float x, float y, const char *path) {
    if (!platform.ready || platform.inject_event == 0) return;
    auto *payload = new InjectPayload{x, y, path != nullptr ? std::string(path) : std::string()};
    SDL_Event e;
    SDL_zero(e);
    e.type = platform.inject_event;
    e.user.code = kind;
    e.user.data1 = payload;
    if (SDL_PushEvent(&e) != 1) delete payload;
}

}  // namespace rl_internal

// ---- Input ----

bool IsKeyPressed(int key) { return key > 0 && key < MAX_KEYS && platform.key_pressed[key]; }

// Out-of-range keys read as not down, so IsKeyUp reports them as up.
bool IsKeyDown(int key) { return key > 0 && key < MAX_KEYS && platform.key_down[key]; }

bool IsKeyReleased(int key) { return key > 0 && key < MAX_KEYS && platform.key_released[key]; }

bool IsKeyUp(int key) { return !IsKeyDown(key); }

// Returns queued keys oldest first, or 0 when the queue is empty. queue_read is set before the
// empty check, so reading an empty queue still counts.
int GetKeyPressed() {
    platform.queue_read = true;
    if (platform.key_queue.empty()) return 0;
    int key = platform.key_queue.front();
    platform.key_queue.pop_front();
    return key;
}

// Works like GetKeyPressed but on text codepoints; 0 means no codepoint is waiting.
int GetCharPressed() {
    platform.queue_read = true;
    if (platform.char_queue.empty()) return 0;
    int code = platform.char_queue.front();
    platform.char_queue.pop_front();
    return code;
}

bool IsMouseButtonPressed(int button) {
    return button >= 0 && button < MAX_MOUSE_BUTTONS && platform.mouse_pressed[button];
}

bool IsMouseButtonDown(int button) { return button >= 0 && button < MAX_MOUSE_BUTTONS && platform.mouse_down[button]; }

bool IsMouseButtonReleased(int button) {
    return button >= 0 && button < MAX_MOUSE_BUTTONS && platform.mouse_released[button];
}

bool IsMouseButtonUp(int button) { return !IsMouseButtonDown(button); }

Vector2 GetMousePosition() { return platform.mouse; }

// The cast truncates toward zero, so an x of -0.5 gives 0.
int GetMouseX() { return static_cast<int>(platform.mouse.x); }

int GetMouseY() { return static_cast<int>(platform.mouse.y); }

// Returns the sum that handleEvent has built up; reading it does not reset it.
float GetMouseWheelMove() { return platform.wheel; }

bool IsFileDropped() { return !platform.dropped.empty(); }

// The pointers point into platform.dropped's strings and stay valid until the next drop or
// ClearDroppedFiles. With no drops it returns null and sets the count to 0.
char **GetDroppedFiles(int *count) {
    if (count != nullptr) *count = static_cast<int>(platform.dropped.size());
    return platform.dropped_ptrs.empty() ? nullptr : platform.dropped_ptrs.data();
}

// After this call IsFileDropped is false, and pointers returned earlier by GetDroppedFiles are no
// longer valid.
void ClearDroppedFiles() {
    platform.dropped.clear();
    platform.dropped_ptrs.clear();
}

// ---- Test hooks ----

void rlInjectMouseMove(float x, float y) { pushInjected(inject_mouse_move, x, y, nullptr); }

// Queues a real SDL button event at the current mouse position, so it takes the same path through
// handleEvent as hardware input. Unmapped buttons are ignored, and pushEvent drops the event
// before the window is ready.
void rlInjectMouseButton(int button, bool down) {
    Uint8 sdl_button = sdlButtonFromMouse(button);
    if (sdl_button == 0) return;
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = sdl_button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = static_cast<Sint32>(platform.mouse.x);
    e.button.y = static_cast<Sint32>(platform.mouse.y);
    pushEvent(e);
}

void rlInjectMouseWheel(float move) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = move;
    // preciseY carries the fractional move, and y carries its truncated whole steps; the normal
    // direction lets handleEvent add move unchanged.
    e.wheel.y = static_cast<Sint32>(move);
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    pushEvent(e);
}

void rlInjectKey(int key, bool down) {
    // The key is turned back into a scancode so that handleEvent maps it to the same key; keys
    // missing from KEY_TABLE cannot be injected. SDL_zero leaves repeat at 0, so every down event
    // counts as a press.
    SDL_Scancode scancode = scancodeFromKey(key);
    if (scancode == SDL_SCANCODE_UNKNOWN) return;
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = scancode;
    e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
    pushEvent(e);
}

void rlInjectChar(int codepoint) {
    // Values outside 1..0x10FFFF are rejected. encodeUtf8 writes at most 4 bytes into the zeroed
    // text buffer, so the terminator is already there; for example, 0xE9 becomes two bytes.
    if (codepoint <= 0 || codepoint > 0x10FFFF) return;
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_TEXTINPUT;
    encodeUtf8(codepoint, e.text.text);
    pushEvent(e);
}

void rlInjectFileDrop(const char *path, float x, float y) {
    // Null paths are ignored; when the event is handled, x and y become the mouse position.
    if (path != nullptr) pushInjected(inject_file_drop, x, y, path);
}

// Travels through the queue as SDL_QUIT, so close_requested is set only once handleEvent processes
// it.
void rlInjectCloseRequest() {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_QUIT;
    pushEvent(e);
}

// Only stores the two values, unchecked, so zero or negative sizes are kept as given.
void rlSetMonitorSizeOverride(int width, int height) {
    platform.monitor_override_w = width;
    platform.monitor_override_h = height;
}
