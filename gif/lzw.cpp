// The LZW code reader and decoder for the table-based image data of GIF87a
// and GIF89a (GIF89a section 22 and appendix F): sub-blocks in, colour
// indices out, one index per call.
#include <cstring>

#include "gif/gif.h"

// ---------------------------------------------------------------- code reader state

// Bytes 0 and 1: the last two bytes of the previous fill, carried over so that
// a code may span two sub-blocks; from byte 2 on: the sub-block read last.
static BYTE CodeBuffer[280];
static LONG BitPos;        // buffer bit of the next code's lowest bit
static LONG BitEnd;        // valid bits in CodeBuffer
static LONG DataEnded;     // the terminator or a failed read has been met
static LONG BufferLength;  // 2 + data bytes of the last sub-block read

// ---------------------------------------------------------------- decoder state

constexpr LONG TABLE_SIZE = 4096;  // codes never exceed 12 bits
constexpr LONG STACK_SIZE = 8192;  // more than twice the longest string

static LONG MinCodeSize;
static LONG CodeSize;
static LONG ClearCode;
static LONG EndCode;
static LONG NextCode;
static LONG CodeLimit;
static LONG FirstPixel;
static LONG OldCode;
static LONG StartPending;
static LONG PrefixTable[TABLE_SIZE];
static LONG SuffixTable[TABLE_SIZE];
static LONG PixelStack[STACK_SIZE];
static LONG StackTop;

// The rest of an image's sub-blocks, read and dropped after the end code.
static BYTE DiscardBuffer[260];

int ReadSubBlock(BYTE* buffer)
{
    BYTE length;
    if (std::fread(&length, 1, 1, ImageFile) != 1)
        return -1;
    if (length == 0)
        return 0;
    if (std::fread(buffer, 1, length, ImageFile) != length)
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

int ReadCode(int size, int reset)
{
    if (reset != 0) {
        BitPos = 0;
        BitEnd = 0;
        DataEnded = 0;
        return 0;
    }
    // >=, not >: a code that ends at the last valid bit refills as well, so
    // the following sub-block (or the terminator) is read before it is
    // delivered.
    if (BitPos + size >= BitEnd) {
        do {
            if (DataEnded) {
                // A code cut off by the end of the data is no code; the
                // bits left are used up, so -1 it stays.
                BitPos = BitEnd;
                return -1;
            }
            FillCodeBuffer();
            // A 1-byte sub-block may not complete the code: read on rather
            // than take the missing bits from an earlier fill.
        } while (BitPos + size > BitEnd);
    }
    LONG code = 0;
    for (LONG j = 0; j < size; j++) {
        const LONG bit = BitPos + j;
        code |= ((CodeBuffer[bit >> 3] >> (bit & 7)) & 1) << j;
    }
    BitPos += size;
    return code;
}

// Roots map to themselves; every other entry holds prefix 0 and suffix 0.
static void SetUpTable()
{
    for (LONG code = 0; code < ClearCode; code++) {
        PrefixTable[code] = 0;
        SuffixTable[code] = code;
    }
    std::memset(PrefixTable + ClearCode, 0, sizeof(LONG) * size_t(TABLE_SIZE - ClearCode));
    std::memset(SuffixTable + ClearCode, 0, sizeof(LONG) * size_t(TABLE_SIZE - ClearCode));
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
// it is. Nothing precedes it to extend, so any other string code is corrupt.
static int ReadFirstCode()
{
    LONG code;
    do {
        code = ReadCode(CodeSize, 0);
    } while (code == ClearCode);
    if (code == EndCode)
        return EndOfInformation();
    if (code < 0 || code > EndCode)
        return -1;
    OldCode = code;
    FirstPixel = code;
    return code;
}

static int PushPixel(LONG pixel)
{
    if (StackTop >= STACK_SIZE)
        return 0;
    PixelStack[StackTop++] = pixel;
    return 1;
}

int LzwDecode(int mode, int minCodeSize)
{
    if (mode != 0) {
        ReadCode(0, 1);
        StackTop = 0;
        StartPending = 1;
        MinCodeSize = minCodeSize;
        if (minCodeSize < 0 || minCodeSize > 11) {
            // Codes would outgrow 12 bits and the tables: the data are
            // unusable, and the first request drops them (see below).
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
        SetUpTable();
        return 0;
    }

    if (StartPending) {
        StartPending = 0;
        if (MinCodeSize < 0 || MinCodeSize > 11) {
            EndOfInformation();
            DataEnded = 1;
            return -1;
        }
        return ReadFirstCode();
    }

    if (StackTop > 0)
        return PixelStack[--StackTop];

    LONG code = ReadCode(CodeSize, 0);
    if (code < 0)
        return code;
    if (code == ClearCode) {
        // Only the entries assigned since the last set-up differ from it.
        for (LONG entry = ClearCode + 2; entry < NextCode; entry++) {
            PrefixTable[entry] = 0;
            SuffixTable[entry] = 0;
        }
        CodeSize = MinCodeSize + 1;
        CodeLimit = 2 * ClearCode;
        NextCode = ClearCode + 2;
        StackTop = 0;
        return ReadFirstCode();
    }
    if (code == EndCode)
        return EndOfInformation();
    // Only NextCode itself may name a string not yet in the table; anything
    // above it is corrupt, and refusing it keeps every chain ending at a root.
    if (code > NextCode)
        return -1;

    const LONG readCode = code;
    if (code == NextCode) {
        // The previous string followed by its own first pixel (KwKwK).
        PushPixel(FirstPixel);
        code = OldCode;
    }
    while (code >= ClearCode) {
        if (!PushPixel(SuffixTable[code]))
            return -1;
        code = PrefixTable[code];
    }
    FirstPixel = SuffixTable[code];
    if (!PushPixel(FirstPixel))
        return -1;

    if (NextCode < TABLE_SIZE) {
        PrefixTable[NextCode] = OldCode;
        SuffixTable[NextCode] = FirstPixel;
        NextCode++;
        if (NextCode >= CodeLimit && CodeLimit < TABLE_SIZE) {
            CodeLimit *= 2;
            CodeSize++;
        }
    }
    OldCode = readCode;
    return PixelStack[--StackTop];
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
}

// The block stream asks whether an image's terminator has been read, so
// that it skips what is left of the data only when something is left.
int LzwDataEnded()
{
    return DataEnded != 0 ? 1 : 0;
}
