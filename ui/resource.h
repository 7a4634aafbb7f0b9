#pragma once
// Resource identifiers of the program: dialog templates, control ids, the
// About command and the icon.

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_MONITOR_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_STATIC = -1;

inline constexpr int IDC_BUTTON_CLOSE = 1006;
inline constexpr int IDC_BUTTON_OPEN = 1007;
inline constexpr int IDC_COMBO_PORT = 1009;
inline constexpr int IDC_STATIC_HEARTRATE = 1010;
inline constexpr int IDC_STATIC_SPO2 = 1013;
inline constexpr int IDC_STATIC_STATUS = 1017;
inline constexpr int IDC_STATIC_WAVEGAIN = 1018;
inline constexpr int IDC_PROGRESS_SIGNAL = 1019;
inline constexpr int IDC_STATIC_LINK = 1020;
inline constexpr int IDC_STATIC_BEAT = 1027;
inline constexpr int IDC_CHECK_SOUNDOFF = 1028;

// The About entry's command; a multiple of 16 below the system's own
// commands, so that OnSysCommand can mask the low four bits.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

// String 101: the About entry of the window's menu.
inline constexpr const char* kAboutMenuText = "OXIDESK 정보(&A)...";
