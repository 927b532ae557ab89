// The LZW code reader and decoder for the table-based image data of GIF87a
// and GIF89a (GIF89a section 22 and appendix F): sub-blocks in, colour
// indices out, one index per call (LzwDecode) or a run at a time
// (LzwDecodeRun), the two paths over one code reader.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "gif/gif.h"

// ---------------------------------------------------------------- code reader state

// Bytes 0 and 1: the last two bytes of the previous fill, carried over so that
// a code may span two sub-blocks; from byte 2 on: the sub-block read last.
// At most 257 bytes are in use; the rest lets a code be read as one 4-byte
// load wherever it starts.
static BYTE CodeBuffer[280];
static LONG BitPos;        // buffer bit of the next code's lowest bit, 0 to BitEnd
static LONG BitEnd;        // valid bits in CodeBuffer, 16 to 2056 after a fill
static LONG DataEnded;     // the terminator or a failed read has been met
static LONG BufferLength;  // 2 + data bytes of the last sub-block read

// ---------------------------------------------------------------- decoder state

constexpr LONG TABLE_SIZE = 4096;  // codes never exceed 12 bits

static LONG MinCodeSize;   // 0 to 11 for usable data
static LONG CodeSize;      // MinCodeSize + 1 to 12
static LONG ClearCode;     // 1 << MinCodeSize
static LONG EndCode;       // ClearCode + 1
static LONG NextCode;      // ClearCode + 2 to 4096
static LONG CodeLimit;     // 1 << CodeSize
static LONG FirstPixel;    // of the string decoded last
static LONG OldCode;       // the code decoded last, as read
static LONG StartPending;  // the next request reads the first code
static LONG PrefixTable[TABLE_SIZE];
static LONG SuffixTable[TABLE_SIZE];
LONG PixelStack[PIXEL_STACK_SIZE];
ULONG StackTop;

// The rest of an image's sub-blocks, read and dropped after the end code.
static BYTE DiscardBuffer[260];

// ---------------------------------------------------------------- run decoder state

// The run path keeps, per code, the string's length less one and its last
// (length - 1) % 8 + 1 bytes in an 8-byte block; the bytes before them are
// the string of the entry's prefix, whose length is a multiple of 8. A
// string is written back to front, one 8-byte copy per block, up to 7
// bytes beyond its end. Roots carry the caller's byte for them (the index
// itself, or its pel), so an image can come out as pels.
struct RunEntry {
    BYTE block[8];
    std::uint16_t prefix;  // below the entry's own code
    std::uint16_t less1;   // 0 to 4094
    BYTE first;            // the string's first byte, for the KwKwK case
    BYTE unused;
    // Of a string longer than 8: the entry's own code where the string is
    // known to be one byte over and over (made by a KwKwK code from such a
    // string); else what the copy that made it left, an earlier entry's.
    std::uint16_t flatSelf;  // 16 bytes an entry: one copy makes the next
};
// One spare entry beyond the table: once the table is full, the run loop
// makes its entries there, where no code reaches them, rather than test
// for room at every code.
alignas(16) static RunEntry RunTable[TABLE_SIZE + 1];
// The length less one of the clear and end codes' entries.
constexpr ULONG CONTROL_CODE = 0xFFFF;

// Strings decoded and not yet handed out lie in Stage[StagePos, StageEnd).
// The stage is filled from its start when it is empty, up to STAGE_FILL
// bytes and the rest of the last string: at most 4095 bytes, and 7 written
// beyond them; RunWalk's strings are let run to PIXEL_STACK_SIZE bytes.
constexpr LONG STAGE_FILL = 8192;
alignas(8) static BYTE Stage[STAGE_FILL + PIXEL_STACK_SIZE + 8];
static LONG StagePos;
static LONG StageEnd;
// A negative result met after the stage had bytes: handed out once they are.
static LONG RunResult;

// Set from a code above NextCode until the next clear code: the codes are
// decoded by walking the table (RunWalk), the entries from WalkedFrom on
// being held in PrefixTable and SuffixTable as prefix code and last byte.
static LONG RunWalking;
static LONG WalkedFrom;
// The code above NextCode that set RunWalking, read by the fast loop and
// left for RunWalk; -1 once taken.
static LONG HeldCode = -1;

// Only the decoding thread reads ImageFile while it runs, so the stream's
// own lock is not taken for every sub-block.
int ReadSubBlock(BYTE* buffer)
{
    const int length = getc_unlocked(ImageFile);
    if (length == EOF)
        return -1;
    if (length == 0)
        return 0;
    if (fread_unlocked(buffer, 1, std::size_t(length), ImageFile) != std::size_t(length))
        return -1;
    return length;
}

// Reads one sub-block behind the two bytes carried from the previous fill.
static void FillCodeBuffer()
{
    // Only the bits not yet handed out are kept: fewer than 16, so they lie
    // in the last two bytes. Before the first fill there is nothing to carry.
    if (BufferLength >= 2) {
        CodeBuffer[0] = CodeBuffer[BufferLength - 2];
        CodeBuffer[1] = CodeBuffer[BufferLength - 1];
    }
    LONG n = ReadSubBlock(CodeBuffer + 2);
    if (n <= 0) {
        DataEnded = 1;
        n = 0;
    }
    BufferLength = n + 2;
    BitPos = BitPos - BitEnd + 16;
    BitEnd = 8 * n + 16;
}

// Refills until a code of size bits is in hand: false at the end of the data.
[[gnu::noinline]] static bool RefillForCode(LONG size)
{
    do {
        if (DataEnded) {
            // A code cut off by the end of the data is no code; the bits
            // left are used up, so -1 it stays.
            BitPos = BitEnd;
            return false;
        }
        FillCodeBuffer();
        // A 1-byte sub-block may not complete the code: read on rather than
        // take the missing bits from an earlier fill.
    } while (BitPos + size > BitEnd);
    return true;
}

// The code of size bits at BitPos, least significant bit first, once the
// code is known to be in hand.
static inline LONG ExtractCode(LONG size)
{
    const LONG pos = BitPos;
    std::uint32_t window;
    std::memcpy(&window, CodeBuffer + (pos >> 3), sizeof window);
    if constexpr (std::endian::native == std::endian::big)
        window = __builtin_bswap32(window);
    BitPos = pos + size;
    return LONG((window >> (pos & 7)) & ((1u << size) - 1));
}

// The next code of size bits (1 to 12), or -1 at the end of the data.
static inline LONG TakeCode(LONG size)
{
    // >=, not >: a code that ends at the last valid bit refills as well, so
    // the following sub-block (or the terminator) is read before it is
    // delivered.
    if (BitPos + size >= BitEnd) [[unlikely]] {
        if (!RefillForCode(size))
            return -1;
    }
    return ExtractCode(size);
}

int ReadCode(int size, int reset)
{
    if (reset != 0) {
        BitPos = 0;
        BitEnd = 0;
        DataEnded = 0;
        return 0;
    }
    return TakeCode(size);
}

// Roots map to themselves; every other entry holds prefix 0 and suffix 0.
static void SetUpTable()
{
    for (LONG code = 0; code < ClearCode; code++) {
        PrefixTable[code] = 0;
        SuffixTable[code] = code;
    }
    std::memset(PrefixTable + ClearCode, 0, sizeof(LONG) * std::size_t(TABLE_SIZE - ClearCode));
    std::memset(SuffixTable + ClearCode, 0, sizeof(LONG) * std::size_t(TABLE_SIZE - ClearCode));
}

static bool UsableCodeSize(LONG minCodeSize)
{
    // Above 11 the codes would outgrow 12 bits and the tables.
    return minCodeSize >= 0 && minCodeSize <= 11;
}

int LzwInitialise(int minCodeSize)
{
    ReadCode(0, 1);
    StackTop = 0;
    StartPending = 1;
    MinCodeSize = minCodeSize;
    if (!UsableCodeSize(minCodeSize)) {
        // Tables untouched; the first request drops the data.
        CodeSize = 12;
        ClearCode = TABLE_SIZE;
        EndCode = TABLE_SIZE + 1;
        NextCode = TABLE_SIZE;
        CodeLimit = TABLE_SIZE;
        return 0;
    }
    CodeSize = minCodeSize + 1;
    ClearCode = 1 << minCodeSize;
    EndCode = ClearCode + 1;
    CodeLimit = 2 * ClearCode;
    NextCode = ClearCode + 2;
    // The tables are set up by the first request of the path that decodes
    // the image (one index per call, or runs).
    StagePos = 0;
    StageEnd = 0;
    RunResult = 0;
    RunWalking = 0;
    HeldCode = -1;
    return 0;
}

// The end-of-information code: the rest of the image's sub-blocks are
// dropped, so the block stream goes on after the image's terminator.
static int EndOfInformation()
{
    // When the code ended at the last bit of the data, the early refill has
    // already read the terminator: reading on would eat the next blocks.
    if (!DataEnded) {
        while (ReadSubBlock(DiscardBuffer) > 0) {
        }
    }
    return -2;
}

// The first code after initialisation or a clear code: a root, delivered as
// it is (and kept as OldCode). Nothing precedes it to extend, so any other
// string code is corrupt. Both paths take it here.
static int TakeFirstCode()
{
    LONG code;
    do {
        code = TakeCode(CodeSize);
    } while (code == ClearCode);
    if (code == EndCode)
        return EndOfInformation();
    if (code < 0 || code > EndCode)
        return -1;
    OldCode = code;
    return code;
}

static int ReadFirstCode()
{
    const int code = TakeFirstCode();
    if (code >= 0)
        FirstPixel = code;
    return code;
}

// The first request of an image, on either path: false when the minimum
// code size is unusable and the data has been dropped.
static bool StartData()
{
    StartPending = 0;
    if (!UsableCodeSize(MinCodeSize)) {
        EndOfInformation();
        DataEnded = 1;
        return false;
    }
    return true;
}

[[gnu::noinline]] static int StartImage()
{
    if (!StartData())
        return -1;
    SetUpTable();
    return ReadFirstCode();
}

[[gnu::noinline]] static int ClearTable()
{
    // Only the entries assigned since the clear (or set-up) before are
    // undone: every entry from NextCode up holds prefix 0 and suffix 0
    // already, so a chain through one not yet assigned again ends at root 0.
    const std::size_t assigned = std::size_t(NextCode - (ClearCode + 2));
    std::memset(PrefixTable + ClearCode + 2, 0, sizeof(LONG) * assigned);
    std::memset(SuffixTable + ClearCode + 2, 0, sizeof(LONG) * assigned);
    CodeSize = MinCodeSize + 1;
    CodeLimit = 2 * ClearCode;
    NextCode = ClearCode + 2;
    StackTop = 0;
    return ReadFirstCode();
}

// Entry NextCode at CodeLimit: the codes grow a bit wider, or the table is full.
[[gnu::noinline]] static void AddEntryAtLimit(LONG prefix, LONG first)
{
    if (NextCode >= TABLE_SIZE)
        return;  // full: decoding goes on against it until a clear code
    PrefixTable[NextCode] = prefix;
    SuffixTable[NextCode] = first;
    NextCode++;
    if (CodeLimit < TABLE_SIZE) {
        CodeLimit *= 2;
        CodeSize++;
    }
}

// Reads one code and hands out the first pixel of its string; the others
// wait on PixelStack for the calls that follow. Reached with an empty stack.
int LzwDecodeCode()
{
    const LONG size = CodeSize;
    if (BitPos + size >= BitEnd) [[unlikely]] {
        // Initialisation empties the code reader, so the first request of
        // an image always comes this way.
        if (StartPending)
            return StartImage();
        if (!RefillForCode(size))
            return -1;
    }
    const LONG code = ExtractCode(size);
    const LONG clear = ClearCode;
    if (ULONG(code - clear) <= 1) [[unlikely]]
        return code == clear ? ClearTable() : EndOfInformation();
    LONG top = 0;
    LONG k = code;
    if (k >= NextCode) [[unlikely]] {
        // NextCode itself is the previous string followed by its own first
        // pixel (KwKwK). A corrupt stream's code above it is read the same
        // way; it stays OldCode, so the next entry's prefix is an entry not
        // yet assigned, which reads as whatever it holds when walked (prefix
        // 0 and suffix 0 until it is assigned), and such chains may loop
        // until the stack is full.
        PixelStack[top++] = FirstPixel;
        k = OldCode;
    }
    // The string from its last pixel back (nothing for a root); its first
    // pixel, the root, is handed out at once instead of being pushed and
    // popped. Four pixels a round, with the room for them checked once a
    // round: no chain that ends at a root fills half the stack, so a full
    // one is a chain that loops, and ends the image.
    for (;;) {
        if (top > PIXEL_STACK_SIZE - 4) [[unlikely]]
            return -1;
        if (k < clear)
            break;
        PixelStack[top] = SuffixTable[k];
        k = PrefixTable[k];
        if (k < clear) {
            top += 1;
            break;
        }
        PixelStack[top + 1] = SuffixTable[k];
        k = PrefixTable[k];
        if (k < clear) {
            top += 2;
            break;
        }
        PixelStack[top + 2] = SuffixTable[k];
        k = PrefixTable[k];
        if (k < clear) {
            top += 3;
            break;
        }
        PixelStack[top + 3] = SuffixTable[k];
        k = PrefixTable[k];
        top += 4;
    }
    StackTop = ULONG(top);
    const LONG first = k;  // a root's suffix is the root itself

    const LONG next = NextCode;
    if (next + 1 < CodeLimit) [[likely]] {
        PrefixTable[next] = OldCode;
        SuffixTable[next] = first;
        NextCode = next + 1;
    } else {
        AddEntryAtLimit(OldCode, first);
    }
    FirstPixel = first;
    OldCode = code;
    return first;
}

// ---------------------------------------------------------------- runs

int LzwStartRuns(const BYTE* rootBytes)
{
    if (!UsableCodeSize(MinCodeSize))
        return 0;  // the first request drops the data, as per call
    if (ClearCode > 256)
        return 1;
    // Only a root's first byte and length count: no string reaches back
    // into a root's prefix, nor past its byte.
    for (LONG code = 0; code < ClearCode; code++) {
        RunTable[code].block[0] = rootBytes[code];
        RunTable[code].first = rootBytes[code];
        RunTable[code].less1 = 0;
    }
    // The clear and end codes go the way of long strings, and part there.
    RunTable[ClearCode].less1 = CONTROL_CODE;
    RunTable[EndCode].less1 = CONTROL_CODE;
    return 0;
}

// The first code after initialisation or a clear code, into dst: 1 for the
// root it gives, else the negative result; as ReadFirstCode.
static int RunFirstCode(BYTE* dst)
{
    const int code = TakeFirstCode();
    if (code < 0)
        return code;
    *dst = RunTable[code].block[0];
    return 1;
}

[[gnu::noinline]] static int RunStart(BYTE* dst)
{
    return StartData() ? RunFirstCode(dst) : -1;
}

[[gnu::noinline]] static int RunClearOrEnd(LONG code, BYTE* dst)
{
    if (code != ClearCode)
        return EndOfInformation();
    CodeSize = MinCodeSize + 1;
    CodeLimit = 2 * ClearCode;
    NextCode = ClearCode + 2;
    return RunFirstCode(dst);
}

// Whether an entry's string is one byte over and over, as far as it is
// known: a short string (held in its block alone) is looked at; a long one
// is so where it was marked when made.
static bool Flat(const RunEntry* entry)
{
    const ULONG less1 = entry->less1;
    if (less1 >= 8)
        return entry->flatSelf == entry - RunTable;
    std::uint64_t block;
    std::memcpy(&block, entry->block, sizeof block);
    const std::uint64_t mask = less1 == 7 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * (less1 + 1))) - 1;
    return ((block ^ (entry->first * 0x0101010101010101u)) & mask) == 0;
}

// Where NextCode calls for a look: at CodeLimit the codes grow a bit wider;
// at 12 bits, one beyond the spare entry, which NextCode passes only once the
// table is full.
static RunEntry* GrowthEntry(LONG limit)
{
    return RunTable + (limit < TABLE_SIZE ? limit : TABLE_SIZE + 1);
}

// An entry's string into dst, back to front: the last block, then the full
// blocks of the prefixes; up to 7 bytes are written beyond its end.
static inline void CopyString(BYTE* dst, const RunEntry* entry)
{
    BYTE* p = dst + (entry->less1 & ~7u);
    std::memcpy(p, entry->block, 8);
    while (p != dst) {
        p -= 8;
        entry = RunTable + entry->prefix;
        std::memcpy(p, entry->block, 8);
    }
}

// Decodes whole strings into dst until it reaches end, a code gives a
// negative result (the result), or a code lies above NextCode: that code
// is left to RunWalk (HeldCode, result 0). The codes read, the entries made
// and the results are those of LzwDecodeCode, code for code. NextCode and
// OldCode are kept as entry addresses, so that a code is compared with
// NextCode as the address of its entry. Every entry below NextCode holds
// its string whole, as the strings of a sound stream never change.
static LONG RunCodes(BYTE*& out, BYTE* const end)
{
    BYTE* dst = out;
    LONG size = CodeSize;
    std::uint32_t mask = (1u << size) - 1;
    RunEntry* next = RunTable + NextCode;
    RunEntry* growth = GrowthEntry(CodeLimit);
    const RunEntry* old = RunTable + OldCode;
    // old's length less one, kept from when it was read as the code.
    std::size_t oldLess1 = old->less1;
    std::uint32_t bitPos = std::uint32_t(BitPos);
    std::uint32_t bitEnd = std::uint32_t(BitEnd);
    LONG result = 0;
    while (dst < end) {
        if (bitPos + std::uint32_t(size) >= bitEnd) [[unlikely]] {
            BitPos = LONG(bitPos);
            if (StartPending)
                result = RunStart(dst);
            else
                result = RefillForCode(size) ? 0 : -1;
            bitPos = std::uint32_t(BitPos);
            bitEnd = std::uint32_t(BitEnd);
            if (result < 0)
                break;
            if (result > 0) {
                // The first code, a root, is written.
                dst += result;
                result = 0;
                old = RunTable + OldCode;
                oldLess1 = 0;  // a root
                continue;
            }
        }
        std::uint32_t window;
        std::memcpy(&window, CodeBuffer + (bitPos >> 3), sizeof window);
        if constexpr (std::endian::native == std::endian::big)
            window = __builtin_bswap32(window);
        const LONG code = LONG((window >> (bitPos & 7)) & mask);
        bitPos += size;
        const RunEntry* const entry = RunTable + code;
        if (entry >= next) [[unlikely]] {
            if (entry > next) {
                // Above NextCode: the entries made from here on may change
                // their strings as the table grows, so RunWalk walks them,
                // from this code on to the next clear code.
                HeldCode = code;
                FirstPixel = old->first;
                WalkedFrom = LONG(next - RunTable);
                RunWalking = 1;
                break;
            }
            // KwKwK: the string is the entry about to be made, the previous
            // string and its own first byte; it is made now, and once more
            // below with the same bytes.
            std::memcpy(next, old, sizeof(RunEntry));
            const std::size_t less1 = oldLess1 + 1;
            next->less1 = std::uint16_t(less1);
            if ((less1 & 7) != 0) {
                next->block[less1 & 7] = old->first;
            } else {
                next->prefix = std::uint16_t(old - RunTable);
                next->block[0] = old->first;
            }
            // A run of one colour is nothing but such codes, each one byte
            // longer: flat stays flat.
            if (Flat(old))
                next->flatSelf = std::uint16_t(next - RunTable);
        }
        const std::size_t less1 = entry->less1;
        if (less1 < 8) [[likely]] {
            std::memcpy(dst, entry->block, 8);
        } else {
            if (less1 == CONTROL_CODE) [[unlikely]] {
                BitPos = LONG(bitPos);
                result = RunClearOrEnd(code, dst);
                bitPos = std::uint32_t(BitPos);
                bitEnd = std::uint32_t(BitEnd);
                size = CodeSize;
                mask = (1u << size) - 1;
                next = RunTable + NextCode;
                growth = GrowthEntry(CodeLimit);
                if (result < 0)
                    break;
                dst += result;
                result = 0;
                old = RunTable + OldCode;
                oldLess1 = 0;  // a root
                continue;
            }
            if (entry->flatSelf == code) {
                // One byte over and over: eight at a time (up to 7 beyond
                // the end, as the walk), with no prefix to wait for.
                const std::uint64_t eight = entry->first * 0x0101010101010101u;
                for (BYTE* p = dst; p <= dst + less1; p += 8)
                    std::memcpy(p, &eight, sizeof eight);
                // Made whole above; made again, it would lose its mark.
                if (entry == next)
                    goto made;
            } else {
                CopyString(dst, entry);
            }
        }
        {
            // The new entry: the previous string and this string's first
            // byte (into the spare entry when the table is full).
            const std::size_t entryLess1 = oldLess1 + 1;
            const BYTE first = entry->first;
            std::memcpy(next, old, sizeof(RunEntry));
            next->less1 = std::uint16_t(entryLess1);
            if ((entryLess1 & 7) != 0) {
                next->block[entryLess1 & 7] = first;
            } else {
                next->prefix = std::uint16_t(old - RunTable);
                next->block[0] = first;
            }
        }
    made:
        next++;
        if (next >= growth) [[unlikely]] {
            if (size == 12) {
                next = RunTable + TABLE_SIZE;  // full: the entry stays spare
            } else {
                size++;
                mask = (1u << size) - 1;
                growth = GrowthEntry(1 << size);
            }
        }
        dst += less1 + 1;
        old = entry;
        oldLess1 = less1;
    }
    BitPos = LONG(bitPos);
    CodeSize = size;
    NextCode = LONG(next - RunTable);
    CodeLimit = 1 << size;
    OldCode = LONG(old - RunTable);
    out = dst;
    return result;
}

// The codes from one above NextCode to the next clear code, into dst until
// it reaches end, as LzwDecodeCode decodes them: a code at or above
// NextCode is OldCode's string and FirstPixel (here a byte), and OldCode
// then names an entry not yet assigned. Entries from WalkedFrom up are
// prefix code and last byte, walked; an entry not assigned since the clear
// (the clear and end codes' too) reads as prefix 0 and suffix 0; a walk
// ends at a root or at an entry below WalkedFrom, whose string is whole.
// Result 0 at end or after a clear code (the fast loop goes on), else the
// negative result.
[[gnu::noinline]] static LONG RunWalk(BYTE*& dst, BYTE* const end)
{
    const BYTE zero = RunTable[0].first;
    while (dst < end) {
        LONG code = HeldCode;
        HeldCode = -1;
        if (code < 0)
            code = TakeCode(CodeSize);
        if (code < 0)
            return -1;
        if (code == ClearCode || code == EndCode) {
            const int r = RunClearOrEnd(code, dst);
            if (r < 0)
                return r;
            dst += r;
            RunWalking = 0;
            return 0;
        }
        LONG top = 0;
        LONG k = code;
        if (k >= NextCode) {
            PixelStack[top++] = FirstPixel;
            k = OldCode;
        }
        while (k >= ClearCode) {
            if (k < WalkedFrom && k > EndCode)
                break;  // a whole string
            // Beyond any chain that ends: it loops, as LzwDecodeCode finds.
            if (top == PIXEL_STACK_SIZE)
                return -1;
            if (k >= NextCode || k <= EndCode) {
                PixelStack[top++] = zero;
                k = 0;
            } else {
                PixelStack[top++] = SuffixTable[k];
                k = PrefixTable[k];
            }
        }
        const RunEntry* const whole = RunTable + k;
        // A chain that ends holds at most 4096 bytes; the stage has room
        // for the stack's worth.
        if (top + LONG(whole->less1) + 1 > PIXEL_STACK_SIZE)
            return -1;
        CopyString(dst, whole);
        dst += whole->less1 + 1;
        while (top > 0)
            *dst++ = BYTE(PixelStack[--top]);
        FirstPixel = whole->first;
        if (NextCode < TABLE_SIZE) {
            PrefixTable[NextCode] = OldCode;
            SuffixTable[NextCode] = FirstPixel;
            NextCode++;
            if (NextCode >= CodeLimit && CodeLimit < TABLE_SIZE) {
                CodeLimit *= 2;
                CodeSize++;
            }
        }
        OldCode = code;
    }
    return 0;
}

// Decodes whole strings into the stage from its start until it holds at
// least want bytes (1 to STAGE_FILL) or a code gives a negative result,
// which is kept in RunResult.
static LONG FillStage(LONG want)
{
    BYTE* dst = Stage;
    BYTE* const end = Stage + want;
    LONG result = 0;
    while (result == 0 && dst < end)
        result = RunWalking ? RunWalk(dst, end) : RunCodes(dst, end);
    RunResult = result;
    return LONG(dst - Stage);
}

LONG LzwDecodeRun(BYTE* out, LONG count)
{
    LONG done = 0;
    while (done < count) {
        if (StagePos == StageEnd) {
            if (RunResult != 0) {
                if (done > 0)
                    break;
                const LONG result = RunResult;
                RunResult = 0;
                return result;
            }
            StagePos = 0;
            StageEnd = FillStage(std::min(count - done, STAGE_FILL));
            continue;
        }
        const LONG n = std::min(StageEnd - StagePos, count - done);
        std::memcpy(out + done, Stage + StagePos, std::size_t(n));
        StagePos += n;
        done += n;
    }
    return done;
}

void ResetLzwState()
{
    std::memset(CodeBuffer, 0, sizeof CodeBuffer);
    BitPos = 0;
    BitEnd = 0;
    DataEnded = 0;
    BufferLength = 0;
    MinCodeSize = 0;
    CodeSize = 0;
    ClearCode = 0;
    EndCode = 0;
    NextCode = 0;
    CodeLimit = 0;
    FirstPixel = 0;
    OldCode = 0;
    StartPending = 0;
    std::memset(PrefixTable, 0, sizeof PrefixTable);
    std::memset(SuffixTable, 0, sizeof SuffixTable);
    std::memset(PixelStack, 0, sizeof PixelStack);
    StackTop = 0;
    std::memset(RunTable, 0, sizeof RunTable);
    std::memset(Stage, 0, sizeof Stage);
    StagePos = 0;
    StageEnd = 0;
    RunResult = 0;
    RunWalking = 0;
    WalkedFrom = 0;
    HeldCode = -1;
}

// The block stream asks whether an image's terminator has been read, so
// that it skips what is left of the data only when something is left.
int LzwDataEnded()
{
    return DataEnded != 0 ? 1 : 0;
}
