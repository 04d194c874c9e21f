/*
 * Runs the gateway's main window. It is a task-bar form whose private State builds a panel of
 * labels, link-styled statics and a list of virtual servers. Once a second it refreshes them from
 * the COM hosting counters and the XML-DA call counter, and it answers tray menu commands. Ending
 * is driven by messages: the hosting's idle callback posts kIdleMessage, the registered stop
 * message shuts clients down and then waits for idle or a grace timer, and timers end a
 * COM-started process that nobody uses, all through EndProgram. XML logging is shared with
 * transport threads through CLock and the transport's log hook, which is installed after logging
 * starts and removed after it stops.
 */
#include "app/MainWindow.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <mutex>
#include <vector>

#include "app/CallLog.h"
#include "app/ServerDlg.h"
#include "app/TaskBarForm.h"
#include "app/UserMessages.h"
#include "app/VirtualServers.h"
#include "app/resource.h"
#include "base/Utf.h"
#include "server/ComHosting.h"
#include "server/VelaDataAccess.h"
#include "xml/HttpProcessState.h"
#include "xml/HttpTransport.h"

namespace vela::app {
namespace {

// Class name passed to CreateForm and also returned by ClassName().
constexpr wchar_t kClassName[] = L"VelaOstraMainWindow";
constexpr wchar_t kVersion[] = L"0.1.0";
constexpr wchar_t kMakerName[] = L"Vela project";
constexpr wchar_t kMakerAddress[] = L"https://github.com/vela-project";

// Posted by the COM hosting's idle callback; the WM_APP range keeps it clear of system messages.
constexpr UINT kIdleMessage = WM_APP + 101;

// Timer ids for SetTimer on the form; each one is handled in the WM_TIMER branch of HandleMessage
// and killed in FormDestroyed.
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT_PTR kLingerTimer = 2;
constexpr UINT_PTR kWatchdogTimer = 3;
constexpr UINT_PTR kStopGraceTimer = 4;
constexpr UINT kTickMs = 1000;
// Wine may still be activating a second client when the last object goes: stay a little.
constexpr UINT kLingerMs = 3000;
// A COM-started process ends after this long if no object and no lock exists by then.
constexpr UINT kWatchdogMs = 60000;
// After a stop message, the time clients get to release their objects before the program ends
// anyway.
constexpr UINT kStopGraceMs = 5000;
// How long CloseQuery keeps dispatching messages after telling clients to shut down.
constexpr DWORD kShutdownPumpMs = 1000;

// Client area size in pixels; the coordinates in CreateControls are laid out for it.
constexpr int kClientWidth = 460;
constexpr int kClientHeight = 330;

// True only when no COM object is alive and no server lock is held, which is the condition for
// ending without cutting off a client.
bool Idle() {
    const auto& hosting = server::ComHosting::Instance();
    return hosting.LiveObjects() == 0 && hosting.Locks() == 0;
}

// printf-style formatting into a fixed buffer of 512 wide characters. vswprintf reports a negative
// length when the text would not fit, and that case yields an empty string rather than a cut one.
std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[512];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vswprintf(buffer, std::size(buffer), format, arguments);
    va_end(arguments);
    return length < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(length));
}

// Short date and time in the user's locale, joined by a space; a format call that fails leaves its
// part empty.
std::wstring FormatDateTime(const SYSTEMTIME& time) {
    wchar_t date[80] = L"", clock[80] = L"";
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, static_cast<int>(std::size(date)));
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &time, nullptr, clock, static_cast<int>(std::size(clock)));
    return std::wstring(date) + L" " + clock;
}

// Lets clients that were told to go release their objects before the process ends.
void WaitPumping(DWORD milliseconds) {
    // GetTickCount64 does not wrap, so deadline minus now stays a valid remaining wait.
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return;
        // Wakes as soon as any input arrives, so messages are dispatched during the wait rather
        // than after it.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(message.wParam));  // for the outer loop
                return;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// Default value of a key under HKEY_CLASSES_ROOT. A missing key, a value that is not a string, or
// a value longer than the buffer all give an empty string; size is counted in bytes, as
// RegGetValueW expects.
std::wstring ClassesRootDefault(const std::wstring& key) {
    wchar_t value[1024] = L"";
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS)
        return {};
    return value;
}

// The browser registered for .htm pages, started with the address; false when there is none.
bool OpenWebPage(const std::wstring& address) {
    // ".htm" maps to a file class, and that class's open command is the command line to run.
    const std::wstring fileClass = ClassesRootDefault(L".htm");
    if (fileClass.empty()) return false;
    std::wstring command = ClassesRootDefault(fileClass + L"\\shell\\open\\command");
    if (command.empty()) return false;
    // Example: the command "browser.exe" "%1" is cut before the quote in front of %1, trailing
    // blanks are removed, and the address is appended after a space, giving "browser.exe" address.
    // A command without %1 simply gets the address appended.
    size_t placeholder = command.find(L"%1");
    if (placeholder != std::wstring::npos) {
        if (placeholder > 0 && command[placeholder - 1] == L'"') --placeholder;
        command.resize(placeholder);
    }
    while (!command.empty() && command.back() == L' ') command.pop_back();
    command += L" " + address;
    // WinExec takes an ANSI command line, so the text is converted with the system code page; the
    // first call measures the length including the terminator.
    const int size = WideCharToMultiByte(CP_ACP, 0, command.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(std::max(size, 1)), '\0');
    WideCharToMultiByte(CP_ACP, 0, command.c_str(), -1, narrow.data(), size, nullptr, nullptr);
    // WinExec returns a value above 31 on success.
    return WinExec(narrow.c_str(), SW_SHOWNORMAL) > 31;
}

// Example: clients 3, connected 2 and reconnecting 1 give "2 of 3 connected, 1 reconnecting";
// connected 0 with reconnecting 1 gives "reconnecting". Any last error is appended.
std::wstring ConnectionText(const VirtualServerView& view) {
    std::wstring text;
    if (view.reconnecting > 0 && view.connected == 0) text = L"reconnecting";
    else if (view.connected == 0) text = L"not connected";
    else if (view.connected >= view.clients) text = L"connected";
    else text = std::to_wstring(view.connected) + L" of " + std::to_wstring(view.clients) + L" connected";
    if (view.reconnecting > 0 && view.connected > 0) text += L", " + std::to_wstring(view.reconnecting) + L" reconnecting";
    if (!view.lastError.empty()) text += L"; last error: " + Utf8ToWide(view.lastError);
    return text;
}

// Room for the terminator is added, and the result is cut to the count GetWindowTextW actually
// copied.
std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Writes a list cell only when its text differs, so the refresh every second does not redraw
// unchanged rows. The current text is read into 512 characters, so a longer cell compares unequal
// and is written on every refresh.
void SetCell(HWND list, int row, int column, const std::wstring& text) {
    wchar_t current[512] = L"";
    ListView_GetItemText(list, row, column, current, static_cast<int>(std::size(current)));
    if (text != current) ListView_SetItemText(list, row, column, const_cast<wchar_t*>(text.c_str()));
}

}  // namespace

// Hidden state of TVelaOstraForm; it is the task-bar form itself and overrides the form's message,
// tray and close handlers.
struct TVelaOstraForm::State final : TTaskBarForm {
    State(VirtualServers& virtualServers, MainWindowOptions mainOptions)
        : servers(virtualServers), options(std::move(mainOptions)) {
        // The never-show option also removes About from the tray menu.
        FNeverShow = options.neverShow;
    }

    ~State() override {
        xml::SetHttpLogHook({});  // no call of a poll thread reaches a form that is gone
        if (FHandle) {
            // the owner is going away: no quit message for a loop that may run on
            quitOnDestroy = false;
            DestroyWindow(FHandle);
        }
    }

    bool Create();
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void TrayDoubleClick() override;
    void TrayContextMenu() override;
    bool CloseQuery() override;
    void FormDestroyed() override;

    void CreateControls();
    HWND AddControl(const wchar_t* windowClass, const wchar_t* text, DWORD style, int x, int y, int width, int height,
                    int id, HFONT font);
    bool IsLink(HWND control) const;
    void SetText(int id, const std::wstring& text);
    void Tick();
    void ShowMaxima();
    void ShowServers();
    void Command(int id);
    void OpenServerDialog();
    void StartLogging();
    void StopLogging(bool tell);
    void ShowLogFile();
    void EndProgram();

    // The XML-DA transport's hook, on any thread: one call as one log entry while logging.
    void OnXmlCall(const std::string& action, const std::string& request, const std::string& error,
                   const std::string& response);

    VirtualServers& servers;
    MainWindowOptions options;
    // Registered message that asks the running instance to stop; it is zero if registration
    // failed.
    UINT stopMessage = TVelaOstraForm::StopMessage();
    // Cleared when the owner destroys the form, so that FormDestroyed posts no WM_QUIT.
    bool quitOnDestroy = true;
    // Set by the stop message. From then on an idle notice ends the program instead of starting
    // the linger timer.
    bool stopping = false;
    // True while the modal server dialog runs; tray actions then only bring the dialog forward.
    bool dialogOpen = false;
    // Set when the program should end while the dialog is open; OpenServerDialog ends the program
    // once the dialog returns.
    bool endAfterDialog = false;
    bool ending = false;  // the close question's pumping runs
    bool logging = false;  // guarded by CLock
    FontHandle textFont, titleFont, linkFont;
    AppIcon bigIcon{GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)};

    // Statistics kept by Tick: the peak and the last calls per second, the peak count of live
    // objects, and the time and call counter of the previous tick, from which the rate is
    // computed.
    double fXMaxCallsPerSec = 0;
    long fXMaxObjects = 0;
    double fXCallsPerSec = 0;
    std::chrono::steady_clock::time_point fXLastCalcTime;
    int32_t fXLastCalls = 0;
    std::mutex CLock;  // one log entry at a time, none while logging starts or stops
    // Local time at which the window was created, shown as the start time.
    SYSTEMTIME Starttime{};
    std::string Logfile;  // the file in use (UTF-8), kept after logging stopped
};

// Builds the window and its controls, fills the fixed fields and runs one Tick at once, so the
// panel is not blank for the first second.
bool TVelaOstraForm::State::Create() {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    if (!CreateForm(kClassName, kApplicationTitle, kClientWidth, kClientHeight)) return false;
    SendMessageW(FHandle, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(FIcon.get()));
    SendMessageW(FHandle, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon.get()));
    CreateControls();

    GetLocalTime(&Starttime);
    SetText(IDC_MAIN_STARTTIME, FormatDateTime(Starttime));
    SetText(IDC_MAIN_SERVERS, std::to_wstring(servers.Count()));
    // Baseline for the rate, so the first Tick measures from here and not from zero calls.
    fXLastCalcTime = std::chrono::steady_clock::now();
    fXLastCalls = xml::HttpCallCount();
    Tick();
    SetTimer(FHandle, kTickTimer, kTickMs, nullptr);
    // started by COM but nobody connects: do not stay forever
    if (options.startedByCom) SetTimer(FHandle, kWatchdogTimer, kWatchdogMs, nullptr);

    // The lambda holds the handle by value, because the callback can run long after this function
    // has returned.
    const HWND window = FHandle;
    // called on whichever thread released the last object: only a post is safe there
    server::ComHosting::Instance().SetOnIdle([window] { PostMessageW(window, kIdleMessage, 0, 0); });
    SetMainWindow(FHandle);
    AddTrayIcon(kApplicationTitle);
    return true;
}

// Creates a visible child of the form whose menu field carries the control id, so GetDlgItem and
// WM_COMMAND find it by that id. The font is applied only when one is given and the control
// exists.
HWND TVelaOstraForm::State::AddControl(const wchar_t* windowClass, const wchar_t* text, DWORD style, int x, int y,
                                       int width, int height, int id, HFONT font) {
    const HWND control = CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height,
                                         FHandle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                         GetModuleHandleW(nullptr), nullptr);
    if (control && font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
}

// All fonts derive from the system message font: a plain one, an underlined one for links, and a
// bold title font 8/5 as tall.
void TVelaOstraForm::State::CreateControls() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    LOGFONTW font = metrics.lfMessageFont;
    textFont.reset(CreateFontIndirectW(&font));
    font.lfUnderline = TRUE;
    linkFont.reset(CreateFontIndirectW(&font));
    font = metrics.lfMessageFont;
    // lfHeight is usually negative and the scaling keeps the sign; for example, -12 becomes -19.
    font.lfHeight = font.lfHeight * 8 / 5;
    font.lfWeight = FW_BOLD;
    titleFont.reset(CreateFontIndirectW(&font));
    // Fallbacks if font creation failed: text falls back to DEFAULT_GUI_FONT, and link and title
    // fall back to text.
    const HFONT text = textFont ? textFont.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    const HFONT link = linkFont ? linkFont.get() : text;

    // header
    if (const HWND icon = AddControl(WC_STATICW, L"", SS_ICON, 12, 12, 32, 32, IDC_MAIN_ICON, nullptr))
        SendMessageW(icon, STM_SETICON, reinterpret_cast<WPARAM>(bigIcon.get()), 0);
    AddControl(WC_STATICW, kApplicationTitle, SS_LEFT, 56, 8, 230, 26, IDC_MAIN_TITLE,
               titleFont ? titleFont.get() : text);
    AddControl(WC_STATICW, (std::wstring(L"Version: ") + kVersion).c_str(), SS_LEFT, 56, 34, 230, 16,
               IDC_MAIN_VERSION, text);
    AddControl(WC_STATICW, L"OPC DA gateway to OPC UA and OPC XML-DA servers", SS_LEFT, 56, 50, 392, 16,
               IDC_MAIN_DESCRIPTION, text);
    AddControl(WC_STATICW, kMakerName, SS_RIGHT | SS_NOTIFY, 298, 12, 150, 16, IDC_MAIN_MAKER, link);
    AddControl(WC_STATICW, L"", SS_ETCHEDHORZ, 12, 72, 436, 2, -1, nullptr);

    // statistics: label, value and the right-hand column
    constexpr int labelX = 12, valueX = 124, rightX = 262, top = 82, step = 20;
    // Labels and value ids are paired by index, and row r sits at top + r * step; row 2 (Clients),
    // for example, lies at y 122.
    const wchar_t* labels[] = {L"Start time:", L"Current time:", L"Clients:",
                               L"Servers:",    L"XML calls:",    L"XML calls / sec:"};
    const int values[] = {IDC_MAIN_STARTTIME, IDC_MAIN_CURRENTTIME, IDC_MAIN_CLIENTS,
                          IDC_MAIN_SERVERS,   IDC_MAIN_CALLS,       IDC_MAIN_CALLS_PER_SEC};
    for (int row = 0; row < 6; ++row) {
        AddControl(WC_STATICW, labels[row], SS_LEFT, labelX, top + row * step, 108, 16, -1, text);
        AddControl(WC_STATICW, L"", SS_LEFT, valueX, top + row * step, 134, 16, values[row], text);
    }
    // The right-hand links share the rows of their labels: 2 for clients, 3 for servers and 5 for
    // calls per second; Reset sits on row 4.
    AddControl(WC_STATICW, L"Max: 0", SS_LEFT | SS_NOTIFY, rightX, top + 2 * step, 90, 16, IDC_MAIN_CLIENTS_MAX, link);
    AddControl(WC_STATICW, L"click here ...", SS_LEFT | SS_NOTIFY, rightX, top + 3 * step, 90, 16,
               IDC_MAIN_SERVERS_EDIT, link);
    AddControl(WC_STATICW, L"Max: 0.00", SS_LEFT | SS_NOTIFY, rightX, top + 5 * step, 90, 16, IDC_MAIN_CALLS_MAX,
               link);
    AddControl(WC_BUTTONW, L"&Reset", BS_PUSHBUTTON | WS_TABSTOP, 360, top + 4 * step - 2, 88, 24, IDC_MAIN_RESET,
               text);

    // one row per virtual server
    const HWND list = AddControl(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SINGLESEL | LVS_NOSORTHEADER | WS_BORDER, 12,
                                 206, 436, 112, IDC_MAIN_SERVER_LIST, text);
    // Without the list no columns are added; ShowServers checks for the list as well.
    if (!list) return;
    ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    const struct {
        const wchar_t* title;
        int width;
    } columns[] = {{L"Server", 110}, {L"ProgID", 120}, {L"Clients", 50}, {L"Connection", 150}};
    // Four columns, matching the four cells ShowServers fills.
    for (int i = 0; i < 4; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = const_cast<wchar_t*>(columns[i].title);
        column.cx = columns[i].width;
        column.iSubItem = i;
        ListView_InsertColumn(list, i, &column);
    }
}

// Statics that act as links; they get the blue color and the hand cursor.
bool TVelaOstraForm::State::IsLink(HWND control) const {
    const int id = GetDlgCtrlID(control);
    return id == IDC_MAIN_MAKER || id == IDC_MAIN_CLIENTS_MAX || id == IDC_MAIN_SERVERS_EDIT ||
           id == IDC_MAIN_CALLS_MAX;
}

// Does nothing when no control has the id.
void TVelaOstraForm::State::SetText(int id, const std::wstring& text) {
    const HWND control = GetDlgItem(FHandle, id);
    // unchanged text is not set again: no flicker every second
    if (control && WindowText(control) != text) SetWindowTextW(control, text.c_str());
}

void TVelaOstraForm::State::Tick() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    SetText(IDC_MAIN_CURRENTTIME, FormatDateTime(now));

    // Peak live objects since start or since the last reset.
    const long objects = server::ComHosting::Instance().LiveObjects();
    fXMaxObjects = std::max(fXMaxObjects, objects);
    const int32_t calls = xml::HttpCallCount();
    const auto time = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(time - fXLastCalcTime).count();
    // Example: 150 calls now and 100 at the previous tick, 2.0 s apart, give 25.00 calls per
    // second.
    fXCallsPerSec = elapsed > 0 ? (calls - fXLastCalls) / elapsed : 0;
    if (fXCallsPerSec < 0) fXCallsPerSec = 0;  // the counter started again
    fXMaxCallsPerSec = std::max(fXMaxCallsPerSec, fXCallsPerSec);
    fXLastCalcTime = time;
    fXLastCalls = calls;

    SetText(IDC_MAIN_CLIENTS, std::to_wstring(objects));
    SetText(IDC_MAIN_CALLS, std::to_wstring(calls));
    SetText(IDC_MAIN_CALLS_PER_SEC, Format(L"%.2f", fXCallsPerSec));
    ShowMaxima();
    ShowServers();
}

void TVelaOstraForm::State::ShowMaxima() {
    SetText(IDC_MAIN_CLIENTS_MAX, L"Max: " + std::to_wstring(fXMaxObjects));
    SetText(IDC_MAIN_CALLS_MAX, Format(L"Max: %.2f", fXMaxCallsPerSec));
}

// Brings the list to the row count of servers.Views() by deleting rows from the end and appending
// blank rows, then fills each row cell by cell. Rows match views by index only.
void TVelaOstraForm::State::ShowServers() {
    const HWND list = GetDlgItem(FHandle, IDC_MAIN_SERVER_LIST);
    if (!list) return;
    const std::vector<VirtualServerView> views = servers.Views();
    const int rows = static_cast<int>(views.size());
    for (int count = ListView_GetItemCount(list); count > rows; --count) ListView_DeleteItem(list, count - 1);
    for (int row = ListView_GetItemCount(list); row < rows; ++row) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = const_cast<wchar_t*>(L"");
        ListView_InsertItem(list, &item);
    }
    for (int row = 0; row < rows; ++row) {
        const VirtualServerView& view = views[static_cast<size_t>(row)];
        SetCell(list, row, 0, view.caption);
        SetCell(list, row, 1, view.progId);
        SetCell(list, row, 2, std::to_wstring(view.clients));
        SetCell(list, row, 3, ConnectionText(view));
    }
}

// While the dialog is open every click on the icon only brings it to the front.
void TVelaOstraForm::State::TrayDoubleClick() {
    if (dialogOpen) return BringToFront();
    ShowForm();
}

// Builds the tray menu anew each time: the logging entries are grayed by the current state, and
// About appears only when the form may be shown.
void TVelaOstraForm::State::TrayContextMenu() {
    BringToFront();
    if (dialogOpen) return;
    MenuHandle loggingMenu(CreatePopupMenu());
    MenuHandle menu(CreatePopupMenu());
    if (!loggingMenu || !menu) return;
    // Read under CLock, because OnXmlCall reads logging on transport threads.
    bool active;
    {
        std::lock_guard lock(CLock);
        active = logging;
    }
    AppendMenuW(loggingMenu.get(), MF_STRING | (active ? MF_GRAYED : 0u), IDM_START_LOGGING, L"Start XML logging");
    AppendMenuW(loggingMenu.get(), MF_STRING | (active ? 0u : MF_GRAYED), IDM_STOP_LOGGING, L"Stop XML logging");
    AppendMenuW(loggingMenu.get(), MF_STRING, IDM_SHOW_LOG, L"Show XML log file");
    AppendMenuW(menu.get(), MF_STRING, IDM_REGISTER_SERVER, L"Register new Server");
    // the menu destroys its submenu
    AppendMenuW(menu.get(), MF_POPUP, reinterpret_cast<UINT_PTR>(loggingMenu.release()), L"Logging");
    if (!FNeverShow) AppendMenuW(menu.get(), MF_STRING, IDM_ABOUT, L"About");
    AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu.get(), MF_STRING, IDM_SHUTDOWN, L"Shutdown");
    POINT cursor{};
    GetCursorPos(&cursor);
    // without being in front the menu would not close when clicked elsewhere
    SetForegroundWindow(FHandle);
    // The chosen entry arrives afterwards as a WM_COMMAND with notification code zero.
    TrackPopupMenu(menu.get(), TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, FHandle, nullptr);
    // The empty message follows the menu as the usual pairing with the foreground switch above, so
    // that a later tray menu behaves like this one.
    PostMessageW(FHandle, WM_NULL, 0, 0);
}

// Allows closing at once when no object is live. Otherwise it asks, with No as the default; on Yes
// it tells all clients to shut down, dispatches messages for a second so they can release objects,
// and allows closing only if the window still exists, since that pumping can destroy it.
bool TVelaOstraForm::State::CloseQuery() {
    const long live = server::ComHosting::Instance().LiveObjects();
    if (live <= 0) return true;
    const std::wstring question =
        Format(L"%d Client(s) currently connected to this server!\r\nAre you sure you want to shutdown?",
               static_cast<int>(live));
    if (AskYesNo(question, L"Warning", MB_ICONWARNING | MB_DEFBUTTON2 | MB_TASKMODAL, FHandle, IDNO) != IDYES)
        return false;
    // While set, WM_CLOSE arriving through the pump is ignored, so the question is not asked
    // twice.
    ending = true;
    server::VelaDataAccess::ShutDownAll();
    WaitPumping(kShutdownPumpMs);
    ending = false;
    return FHandle != nullptr;
}

// Runs as the window goes. It stops the timers, clears the idle callback so no thread posts to a
// dead handle, stops logging without a message box, and posts WM_QUIT unless the owner cleared
// quitOnDestroy.
void TVelaOstraForm::State::FormDestroyed() {
    for (UINT_PTR timer : {kTickTimer, kLingerTimer, kWatchdogTimer, kStopGraceTimer}) KillTimer(FHandle, timer);
    server::ComHosting::Instance().SetOnIdle(nullptr);
    if (MainWindow() == FHandle) SetMainWindow(nullptr);
    bool active;
    {
        std::lock_guard lock(CLock);
        active = logging;
    }
    if (active) StopLogging(false);
    if (quitOnDestroy) PostQuitMessage(0);
}

// Ending path of the timers, the stop message, session end and the server dialog; destroying the
// window leads on to FormDestroyed and its quit message.
void TVelaOstraForm::State::EndProgram() {
    if (dialogOpen) {
        // the modal dialog closes first; its loop returns and then the program ends
        endAfterDialog = true;
        // IDCANCEL makes the dialog's modal loop return, after which OpenServerDialog sees
        // endAfterDialog.
        if (const HWND popup = OwnedPopup()) PostMessageW(popup, WM_COMMAND, IDCANCEL, 0);
        return;
    }
    if (FHandle) DestroyWindow(FHandle);
}

// A dialog result of 1 shuts all clients down and ends the program; any other result ends it only
// if EndProgram was asked for while the dialog ran.
void TVelaOstraForm::State::OpenServerDialog() {
    if (dialogOpen) return BringToFront();
    dialogOpen = true;
    TServerDlg dialog;
    dialog.Optionfile = options.optionFile;
    // The modal loop keeps handling timers and posted messages, so EndProgram can be reached
    // during this call.
    const INT_PTR result = dialog.ShowModal(FHandle);
    dialogOpen = false;
    if (result == 1) server::VelaDataAccess::ShutDownAll();
    if (result == 1 || endAfterDialog) EndProgram();
}

// Asks for a file, then under CLock closes any log in use and opens the new one, with the counter
// at zero and a first entry open. An exception from the log functions is shown and leaves the hook
// as it was.
void TVelaOstraForm::State::StartLogging() {
    wchar_t file[MAX_PATH] = L"";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = FHandle;
    dialog.lpstrFilter = L"Log files (*.log)\0*.log\0All files (*.*)\0*.*\0";
    dialog.lpstrFile = file;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = L"Save Log file to...";
    dialog.lpstrDefExt = L"log";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    // Cancelling the dialog leaves logging as it was.
    if (!GetSaveFileNameW(&dialog)) return;
    try {
        std::lock_guard lock(CLock);
        if (logging) {
            CloseLogEntry();
            StopLog();
            logging = false;
        }
        SetLogCounter(0);
        Logfile = StartLog(WideToUtf8(file));
        RestartLog();
        OpenLogEntry("");
        logging = true;
    } catch (const std::exception& e) {
        ShowError(Utf8ToWide(e.what()), L"Logging", FHandle);
        return;
    }
    // Set outside the log's lock: a call under way takes that lock inside the hook.
    xml::SetHttpLogHook([this](const std::string& action, const std::string& request, const std::string& response,
                               const std::string& error) { OnXmlCall(action, request, error, response); });
    ShowMessage(L"logging started to file:\r\n" + Utf8ToWide(Logfile), FHandle);
}

// Under the lock it closes the open entry and the log; the hook is removed only after the lock is
// released, for the same reason as in StartLogging. With tell false, FormDestroyed stops logging
// silently.
void TVelaOstraForm::State::StopLogging(bool tell) {
    {
        std::lock_guard lock(CLock);
        if (!logging) {
            if (tell) ShowMessage(L"first start logging", FHandle);
            return;
        }
        CloseLogEntry();
        StopLog();
        SetLogCounter(0);
        logging = false;
    }
    xml::SetHttpLogHook({});
    if (tell) ShowMessage(L"logging stopped. Log file can be found at:\r\n" + Utf8ToWide(Logfile), FHandle);
}

// Logfile survives StopLogging, so the last log can still be opened; a name whose file is gone
// counts as no log.
void TVelaOstraForm::State::ShowLogFile() {
    const std::wstring file = Utf8ToWide(Logfile);
    if (file.empty() || GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ShowMessage(L"first start logging", FHandle);
        return;
    }
    // Quoted so that a path with spaces reaches Notepad as one argument.
    const std::wstring quoted = L"\"" + file + L"\"";
    ShellExecuteW(FHandle, L"open", L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL);
}

// Runs on transport threads. The lock keeps entries whole and keeps the log from closing in the
// middle of one; the flag check drops calls that arrive after logging stopped but before the hook
// is removed.
void TVelaOstraForm::State::OnXmlCall(const std::string& action, const std::string& request,
                                      const std::string& error, const std::string& response) {
    try {
        std::lock_guard lock(CLock);
        if (logging) LogSoapCall(action, request, error, response);
    } catch (...) {
        // a full disk must not fail the client's call
    }
}

// Ids come from the tray menu and from the panel's links and button.
void TVelaOstraForm::State::Command(int id) {
    switch (id) {
        case IDM_REGISTER_SERVER:
        case IDC_MAIN_SERVERS_EDIT:
            OpenServerDialog();
            break;
        case IDM_START_LOGGING:
            StartLogging();
            break;
        case IDM_STOP_LOGGING:
            StopLogging(true);
            break;
        case IDM_SHOW_LOG:
            ShowLogFile();
            break;
        case IDM_ABOUT:
            ShowForm();
            break;
        case IDM_SHUTDOWN:
            ProgramExit = true;
            PostMessageW(FHandle, WM_CLOSE, 0, 0);
            break;
        // Clicking either maximum clears both peaks but leaves the call counter.
        case IDC_MAIN_CLIENTS_MAX:
        case IDC_MAIN_CALLS_MAX:
            fXMaxObjects = 0;
            fXMaxCallsPerSec = 0;
            ShowMaxima();
            break;
        // Reset also zeroes the call counter. fXLastCalls is set to zero to match, so the Tick
        // that follows measures from zero instead of a negative difference.
        case IDC_MAIN_RESET:
            fXLastCalls = 0;
            fXMaxObjects = 0;
            fXMaxCallsPerSec = 0;
            xml::ResetHttpCallCount();
            Tick();
            break;
        // Falls back to the shell's association for the address when no .htm command is registered
        // or WinExec fails.
        case IDC_MAIN_MAKER:
            if (!OpenWebPage(kMakerAddress))
                ShellExecuteW(FHandle, L"open", kMakerAddress, nullptr, nullptr, SW_SHOWNORMAL);
            break;
        default:
            break;
    }
}

// The registered stop message is checked first, because it has no fixed value for the switch.
LRESULT TVelaOstraForm::State::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // stopMessage is zero when registration failed; the check keeps message zero (the WM_NULL
    // posted after the tray menu) from being taken as a stop.
    if (message == stopMessage && stopMessage != 0) {
        stopping = true;
        server::VelaDataAccess::ShutDownAll();
        // While clients still hold objects, the grace timer ends the program after five seconds at
        // the latest; an earlier idle notice ends it sooner.
        if (Idle()) EndProgram();
        else SetTimer(FHandle, kStopGraceTimer, kStopGraceMs, nullptr);
        return 0;
    }
    switch (message) {
        // When not stopping, idle only matters for a COM-started process: it waits kLingerMs and
        // ends if still idle then. A client arriving in between keeps the process alive, because
        // the timer checks Idle() again.
        case kIdleMessage:
            if (stopping) {
                if (Idle()) EndProgram();
            } else if (options.startedByCom) {
                SetTimer(FHandle, kLingerTimer, kLingerMs, nullptr);
            }
            return 0;
        case WM_TIMER:
            switch (wParam) {
                case kTickTimer:
                    Tick();
                    break;
                // Linger and watchdog end the program only if it is still idle; killing them here
                // makes each a one-shot timer.
                case kLingerTimer:
                case kWatchdogTimer:
                    KillTimer(FHandle, wParam);
                    if (Idle()) EndProgram();
                    break;
                case kStopGraceTimer:
                    KillTimer(FHandle, wParam);
                    EndProgram();
                    break;
                default:
                    return TTaskBarForm::HandleMessage(message, wParam, lParam);
            }
            return 0;
        case WM_COMMAND:
            // Menu choices, BN_CLICKED and STN_CLICKED from SS_NOTIFY statics all carry
            // notification code zero.
            if (HIWORD(wParam) == 0) Command(LOWORD(wParam));
            return 0;
        case WM_CLOSE:
            // CloseQuery's pump is running, and a second close would ask again.
            if (ending) return 0;
            break;
        // A true wParam means the session really ends: clients are told, and the window goes
        // without asking.
        case WM_ENDSESSION:
            if (wParam) {
                server::VelaDataAccess::ShutDownAll();
                EndProgram();
            }
            return 0;
        // Statics get the button-face background; link statics also get blue text.
        case WM_CTLCOLORSTATIC: {
            const auto dc = reinterpret_cast<HDC>(wParam);
            SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
            SetTextColor(dc, IsLink(reinterpret_cast<HWND>(lParam)) ? RGB(0, 0, 204) : GetSysColor(COLOR_BTNTEXT));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        // For WM_SETCURSOR, wParam is the window under the cursor.
        case WM_SETCURSOR:
            if (IsLink(reinterpret_cast<HWND>(wParam))) {
                SetCursor(LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        default:
            break;
    }
    return TTaskBarForm::HandleMessage(message, wParam, lParam);
}

TVelaOstraForm::TVelaOstraForm(VirtualServers& servers, MainWindowOptions options)
    : state_(std::make_unique<State>(servers, std::move(options))) {}

TVelaOstraForm::~TVelaOstraForm() = default;

// Reports failure instead of throwing: any std::exception from building the window is turned into
// false with ERROR_NOT_ENOUGH_MEMORY as the last error.
bool TVelaOstraForm::Create() {
    try {
        return state_->Create();
    } catch (const std::exception&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

HWND TVelaOstraForm::Handle() const { return state_->Handle(); }

bool TVelaOstraForm::TrayIconShown() const { return state_->TrayIconShown(); }

UINT TVelaOstraForm::StopMessage() {
    // A function-local static registers the message once, on the first call. The same name gives
    // the same id in every process, so another process can post it.
    static const UINT message = RegisterWindowMessageW(L"VelaOstraStop");
    return message;
}

const wchar_t* TVelaOstraForm::ClassName() { return kClassName; }

}  // namespace vela::app
