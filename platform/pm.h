// The desktop platform's programming interface, as the viewer calls it:
// window manager (Win*), graphics (Gpi*, Dev*) and control program (Dos*).
// Names, types and constant values follow the old 32-bit platform, so that
// the product code reads as it was written for it. Everything here is
// declared by us; the behaviour lives behind it in platform/*.cpp.
//
// Handles are small integers that name entries in the platform's own tables:
// a handle that names nothing (or no longer) makes every call fail harmlessly
// (FALSE, NULLHANDLE, or an error code), never crash.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- scalars
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using BYTE = std::uint8_t;
using UCHAR = unsigned char;
using CHAR = char;
using BOOL = ULONG;
using APIRET = ULONG;
using PVOID = void*;
using PPVOID = void**;
using PSZ = char*;
using PCSZ = const char*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PBYTE = BYTE*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// ---------------------------------------------------------------- handles
using LHANDLE = ULONG;
using HWND = LHANDLE;
using HAB = LHANDLE;
using HMQ = LHANDLE;
using HPS = LHANDLE;
using HDC = LHANDLE;
using HBITMAP = LHANDLE;
using HMTX = LHANDLE;
using HEV = LHANDLE;
using HMODULE = LHANDLE;
using TID = ULONG;
using PHWND = HWND*;
using PTID = TID*;
using PHMTX = HMTX*;
using PHEV = HEV*;

constexpr LHANDLE NULLHANDLE = 0;
constexpr HWND HWND_DESKTOP = 1;
constexpr HWND HWND_OBJECT = 2;
constexpr HWND HWND_TOP = 3;
constexpr HWND HWND_BOTTOM = 4;

// Message parameters and results are pointer-sized, as on the old platform.
using MPARAM = void*;
using MRESULT = void*;

inline MPARAM MPFROMLONG(LONG l) { return reinterpret_cast<MPARAM>(static_cast<std::intptr_t>(l)); }
inline LONG LONGFROMMP(MPARAM mp) { return static_cast<LONG>(reinterpret_cast<std::intptr_t>(mp)); }
inline MRESULT MRFROMLONG(LONG l) { return reinterpret_cast<MRESULT>(static_cast<std::intptr_t>(l)); }
inline LONG LONGFROMMR(MRESULT mr) { return static_cast<LONG>(reinterpret_cast<std::intptr_t>(mr)); }

// ---------------------------------------------------------------- structures
struct POINTL {
    LONG x;
    LONG y;
};
using PPOINTL = POINTL*;

struct RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
};
using PRECTL = RECTL*;

struct SIZEL {
    LONG cx;
    LONG cy;
};
using PSIZEL = SIZEL*;

struct QMSG {
    HWND hwnd;
    ULONG msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
    POINTL ptl;
    ULONG reserved;
};
using PQMSG = QMSG*;

using PFNWP = MRESULT (*)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// An 8-bit (or other depth) bitmap description: 64 bytes, of which the
// viewer sets only the first 16 (cbFix, cx, cy, cPlanes, cBitCount).
struct BITMAPINFOHEADER2 {
    ULONG cbFix;
    ULONG cx;
    ULONG cy;
    USHORT cPlanes;
    USHORT cBitCount;
    ULONG ulCompression;
    ULONG cbImage;
    ULONG cxResolution;
    ULONG cyResolution;
    ULONG cclrUsed;
    ULONG cclrImportant;
    USHORT usUnits;
    USHORT usReserved;
    USHORT usRecording;
    USHORT usRendering;
    ULONG cSize1;
    ULONG cSize2;
    ULONG ulColorEncoding;
    ULONG ulIdentifier;
};
static_assert(sizeof(BITMAPINFOHEADER2) == 64, "the header is 64 bytes on the old platform");

struct RGB2 {
    BYTE bBlue;
    BYTE bGreen;
    BYTE bRed;
    BYTE fcOptions;
};
static_assert(sizeof(RGB2) == 4);

// The header followed by the colour table. Callers pass a block large enough
// for the whole table (256 entries behind the header for 8 bits per pel); the
// platform addresses the table by byte offset 64, not through argbColor's bound.
struct BITMAPINFO2 {
    BITMAPINFOHEADER2 header;
    RGB2 argbColor[1];
};
static_assert(sizeof(BITMAPINFO2) == 68);
constexpr std::size_t BITMAPINFO2_COLOURS_OFFSET = 64;

struct DEVOPENSTRUC {
    PSZ pszLogAddress;
    PSZ pszDriverName;
    PVOID pdriv;
    PSZ pszDataType;
    PSZ pszComment;
    PSZ pszQueueProcName;
    PSZ pszQueueProcParams;
    PSZ pszSpoolerParams;
    PSZ pszNetworkParams;
};
using DEVOPENDATA = PSZ*;

// ---------------------------------------------------------------- messages
constexpr ULONG WM_NULL = 0x0000;
constexpr ULONG WM_CREATE = 0x0001;
constexpr ULONG WM_DESTROY = 0x0002;
constexpr ULONG WM_SHOW = 0x0005;
constexpr ULONG WM_MOVE = 0x0006;
constexpr ULONG WM_SIZE = 0x0007;
constexpr ULONG WM_ACTIVATE = 0x000D;
constexpr ULONG WM_COMMAND = 0x0020;
constexpr ULONG WM_SYSCOMMAND = 0x0021;
constexpr ULONG WM_PAINT = 0x0023;
constexpr ULONG WM_TIMER = 0x0024;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_QUIT = 0x002A;
constexpr ULONG WM_BUTTON1DOWN = 0x0071;
constexpr ULONG WM_CHAR = 0x007A;
constexpr ULONG WM_USER = 0x1000;

// System-menu commands (WM_SYSCOMMAND, command in the low word of mp1).
constexpr ULONG SC_CLOSE = 0x8004;

// ---------------------------------------------------------------- window styles
constexpr ULONG WS_VISIBLE = 0x80000000u;
constexpr ULONG CS_SIZEREDRAW = 0x00000004u;

// Frame creation flags.
constexpr ULONG FCF_TITLEBAR = 0x00000001u;
constexpr ULONG FCF_SYSMENU = 0x00000002u;
constexpr ULONG FCF_MENU = 0x00000004u;
constexpr ULONG FCF_SIZEBORDER = 0x00000008u;
constexpr ULONG FCF_MINBUTTON = 0x00000010u;
constexpr ULONG FCF_MAXBUTTON = 0x00000020u;
constexpr ULONG FCF_BORDER = 0x00000200u;
constexpr ULONG FCF_SHELLPOSITION = 0x00000400u;
constexpr ULONG FCF_TASKLIST = 0x00000800u;
constexpr ULONG FCF_ICON = 0x00004000u;

// WinSetWindowPos flags.
constexpr ULONG SWP_SIZE = 0x0001u;
constexpr ULONG SWP_MOVE = 0x0002u;
constexpr ULONG SWP_ZORDER = 0x0004u;
constexpr ULONG SWP_SHOW = 0x0008u;
constexpr ULONG SWP_HIDE = 0x0010u;
constexpr ULONG SWP_ACTIVATE = 0x0080u;
constexpr ULONG SWP_DEACTIVATE = 0x0100u;

// WinQueryWindow relations.
constexpr LONG QW_NEXT = 0;
constexpr LONG QW_PREV = 1;
constexpr LONG QW_TOP = 2;
constexpr LONG QW_BOTTOM = 3;
constexpr LONG QW_OWNER = 4;
constexpr LONG QW_PARENT = 5;

// WinQuerySysValue indices.
constexpr LONG SV_CXSCREEN = 20;
constexpr LONG SV_CYSCREEN = 21;
constexpr LONG SV_CYTITLEBAR = 37;

// ---------------------------------------------------------------- graphics constants
constexpr ULONG PU_PELS = 0x00000008u;
constexpr ULONG GPIT_MICRO = 0x00001000u;
constexpr ULONG GPIA_ASSOC = 0x00004000u;

constexpr LONG OD_MEMORY = 8;

constexpr LONG LCOLF_CONSECRGB = 2;
constexpr ULONG LCOL_RESET = 0x0001u;
constexpr ULONG CBM_INIT = 0x0004u;
constexpr HBITMAP HBM_ERROR = 0xFFFFFFFFu;
constexpr LONG BM_OVERPAINT = 2;
constexpr LONG ROP_SRCCOPY = 0x00CC;
constexpr ULONG BBO_AND = 1;
constexpr ULONG BBO_IGNORE = 2;

constexpr LONG GPI_ERROR = 0;
constexpr LONG GPI_OK = 1;
constexpr LONG GPI_ALTERROR = -1;
constexpr LONG GPI_HITS = 2;

// ---------------------------------------------------------------- control program constants
constexpr ULONG NO_ERROR = 0;
constexpr ULONG ERROR_INVALID_HANDLE = 6;
constexpr ULONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr ULONG ERROR_INVALID_PARAMETER = 87;
constexpr ULONG ERROR_TIMEOUT = 640;
constexpr ULONG ERROR_DUPLICATE_NAME = 285;
constexpr ULONG ERROR_NOT_OWNER = 288;
constexpr ULONG ERROR_ALREADY_POSTED = 299;
constexpr ULONG ERROR_INVALID_THREADID = 309;
constexpr ULONG ERROR_THREAD_NOT_TERMINATED = 294;
constexpr ULONG ERROR_ALREADY_RESET = 300;
constexpr ULONG ERROR_SEM_BUSY = 301;
constexpr ULONG ERROR_INVALID_ADDRESS = 487;

constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;
constexpr ULONG SEM_IMMEDIATE_RETURN = 0;

constexpr ULONG PAG_READ = 0x0001u;
constexpr ULONG PAG_WRITE = 0x0002u;
constexpr ULONG PAG_EXECUTE = 0x0004u;
constexpr ULONG PAG_COMMIT = 0x0010u;

constexpr ULONG EXIT_THREAD = 0;
constexpr ULONG EXIT_PROCESS = 1;

constexpr ULONG DCWW_WAIT = 0;
constexpr ULONG DCWW_NOWAIT = 1;

// Resource types.
constexpr ULONG RT_POINTER = 1;
constexpr ULONG RT_BITMAP = 2;

// ---------------------------------------------------------------- window manager
HAB WinInitialize(ULONG flOptions);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, LONG cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);

BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, ULONG cbWindowData);
HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG styleClient, HMODULE hmod, ULONG idResources,
                        PHWND phwndClient);
BOOL WinDestroyWindow(HWND hwnd);
HWND WinQueryWindow(HWND hwnd, LONG cmd);
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, LONG x, LONG y, LONG cx, LONG cy, ULONG fl);
BOOL WinQueryWindowRect(HWND hwnd, PRECTL prclDest);
BOOL WinIsWindow(HAB hab, HWND hwnd);
BOOL WinIsWindowVisible(HWND hwnd);
LONG WinQuerySysValue(HWND hwndDesktop, LONG iSysValue);

BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, ULONG msgFilterFirst, ULONG msgFilterLast);
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);
BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

BOOL WinInvalidateRect(HWND hwnd, const RECTL* prcl, BOOL fIncludeChildren);
HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prclPaint);
BOOL WinEndPaint(HPS hps);
HDC WinOpenWindowDC(HWND hwnd);
BOOL WinReleasePS(HPS hps);

// ---------------------------------------------------------------- graphics
HDC DevOpenDC(HAB hab, LONG lType, PCSZ pszToken, LONG lCount, DEVOPENDATA pdopData, HDC hdcComp);
HMODULE DevCloseDC(HDC hdc);
HPS GpiCreatePS(HAB hab, HDC hdc, PSIZEL psizlSize, ULONG flOptions);
BOOL GpiDestroyPS(HPS hps);
BOOL GpiErase(HPS hps);

HBITMAP GpiCreateBitmap(HPS hps, const BITMAPINFOHEADER2* pbmpNew, ULONG flOptions, const BYTE* pbInitData,
                        const BITMAPINFO2* pbmiInfoTable);
HBITMAP GpiSetBitmap(HPS hps, HBITMAP hbm);
BOOL GpiDeleteBitmap(HBITMAP hbm);
LONG GpiQueryBitmapBits(HPS hps, LONG lScanStart, LONG lScans, PBYTE pbBuffer, BITMAPINFO2* pbmiInfoTable);
LONG GpiSetBitmapBits(HPS hps, LONG lScanStart, LONG lScans, const BYTE* pbBuffer,
                      const BITMAPINFO2* pbmiInfoTable);

BOOL GpiCreateLogColorTable(HPS hps, ULONG flOptions, LONG lFormat, LONG lStart, LONG lCount, const LONG* alTable);
BOOL GpiSetBackMix(HPS hps, LONG lMixMode);
BOOL GpiSetColor(HPS hps, LONG lColor);
LONG GpiSetPel(HPS hps, const POINTL* pptlPoint);
LONG GpiBitBlt(HPS hpsTarget, HPS hpsSource, LONG lCount, const POINTL* aptlPoints, LONG lRop, ULONG flOptions);

// ---------------------------------------------------------------- control program
using PFNTHREAD = void (*)(void* arg);

APIRET DosSleep(ULONG msec);
APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag);
APIRET DosFreeMem(PVOID pb);

APIRET DosCreateMutexSem(PCSZ pszName, PHMTX phmtx, ULONG flAttr, BOOL fState);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ulTimeout);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

// Event semaphores: a wait that another thread can cut short.
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState);
APIRET DosPostEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);
APIRET DosCloseEventSem(HEV hev);

// Starts pfn(arg) on a new thread. cbStack is the stack the caller asks for;
// sizes below what the C library needs are raised to a safe minimum.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, void* arg, ULONG flag, ULONG cbStack);
// EXIT_THREAD ends the calling thread (a thread started by DosCreateThread).
void DosExit(ULONG action, ULONG result);
// DCWW_WAIT blocks until the thread has ended; DCWW_NOWAIT tells whether it has.
APIRET DosWaitThread(PTID ptid, ULONG option);

// Resources of a module (NULLHANDLE: the program's own executable).
APIRET DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PPVOID ppb);
APIRET DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, PULONG pulSize);

// The executable's resource table. The platform carries an empty default; a
// program that has resources links an object that defines both symbols.
struct PLATFORMRESOURCE {
    ULONG type;
    ULONG id;
    const BYTE* data;
    ULONG size;
};
extern "C" const PLATFORMRESOURCE ModuleResources[];
extern "C" const ULONG ModuleResourceCount;
