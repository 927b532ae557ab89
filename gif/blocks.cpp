// The block stream (GIF89a sections 15 to 27): extensions, images and the
// trailer, read on the decoding thread, with the endless replay of a file
// that an animation delay marks as animated.
#include <cstring>

#include "gif/gif.h"

ULONG LocalPalette[256];
LONG TransparentIndex = -1;
LONG LoopPosition;
LONG AnimationSeen;
BYTE ExtensionBuffer[256];

constexpr int EXTENSION_INTRODUCER = 0x21;
constexpr int IMAGE_SEPARATOR = 0x2C;
constexpr int TRAILER = 0x3B;
constexpr ULONG GRAPHIC_CONTROL_LABEL = 0xF9;
constexpr BYTE TRANSPARENCY_FLAG = 0x01;
// Bits 2 to 4 of the packed fields (GIF89a section 23).
constexpr int DISPOSAL_SHIFT = 2;
constexpr BYTE DISPOSAL_BITS = 0x07;
constexpr BYTE LOCAL_TABLE_FLAG = 0x80;
constexpr BYTE INTERLACE_FLAG = 0x40;
// Graphic control fields in its first sub-block: packed, delay (2), index.
constexpr int GRAPHIC_CONTROL_FIELDS = 4;

// The local-table record of the current descriptor, kept from image to
// image: an image without a descriptor reads a table of the same size.
static LONG LocalTablePresent;
static LONG LocalTableEntries;

// The pause of a graphic control extension: ms milliseconds, or less when
// a stop is requested meanwhile.
static void Pause(ULONG ms)
{
    if (!DecodeStopRequested())
        DosWaitEventSem(DecodeStopEvent(), ms);
}

// One byte of the stream, or -1 when the read fails.
static int ReadByte()
{
    const int byte = std::fgetc(ImageFile);
    return byte == EOF ? -1 : byte;
}

void SkipSubBlocks()
{
    while (ReadSubBlock(ExtensionBuffer) > 0) {
    }
}

int HandleExtension(ULONG label, LONG* transparentIndex)
{
    if (label != GRAPHIC_CONTROL_LABEL) {
        SkipSubBlocks();
        return 0;
    }
    const int length = ReadSubBlock(ExtensionBuffer);
    // Fields the sub-block does not carry count as 0, never as bytes left
    // from an earlier extension.
    const int carried = length > 0 ? length : 0;
    if (carried < GRAPHIC_CONTROL_FIELDS)
        std::memset(ExtensionBuffer + carried, 0, size_t(GRAPHIC_CONTROL_FIELDS - carried));
    const BYTE packed = ExtensionBuffer[0];
    const ULONG delay = ULONG(ExtensionBuffer[1]) | (ULONG(ExtensionBuffer[2]) << 8);
    if (delay != 0) {
        AnimationSeen = 1;
        Pause(delay * 10);
    }
    *transparentIndex = (packed & TRANSPARENCY_FLAG) != 0 ? LONG(ExtensionBuffer[3]) : -1;
    DisposalMethod = LONG((packed >> DISPOSAL_SHIFT) & DISPOSAL_BITS);
    // An empty first sub-block was the terminator (and a failed read leaves
    // nothing to skip): skipping on would take the next blocks as data.
    if (length > 0)
        SkipSubBlocks();
    return 0;
}

// The image descriptor after its separator: position, size, flags.
static bool ReadImageDescriptor()
{
    BYTE descriptor[9];
    if (std::fread(descriptor, 9, 1, ImageFile) != 1)
        return false;
    FrameDesc.left = LONG(descriptor[0]) | (LONG(descriptor[1]) << 8);
    FrameDesc.top = LONG(descriptor[2]) | (LONG(descriptor[3]) << 8);
    FrameDesc.width = LONG(descriptor[4]) | (LONG(descriptor[5]) << 8);
    FrameDesc.height = LONG(descriptor[6]) | (LONG(descriptor[7]) << 8);
    const BYTE packed = descriptor[8];
    FrameDesc.interlaced = (packed & INTERLACE_FLAG) != 0 ? 1 : 0;
    LocalTablePresent = (packed & LOCAL_TABLE_FLAG) != 0 ? 1 : 0;
    LocalTableEntries = LONG(1) << ((packed & 7) + 1);
    return true;
}

// Reads blocks until the trailer of a file that is not animated, a failed
// read or a stop request.
static void ReadBlockStream()
{
    TransparentIndex = -1;
    DisposalMethod = 0;
    LoopPosition = LONG(std::ftell(ImageFile));
    AnimationSeen = 0;
    BackgroundFillDue = 1;

    for (;;) {
        if (DecodeStopRequested())
            return;
        int block = ReadByte();
        while (block == 0)
            block = ReadByte();
        if (block < 0)
            return;
        while (block == EXTENSION_INTRODUCER) {
            const int label = ReadByte();
            if (label < 0)
                return;
            HandleExtension(ULONG(label), &TransparentIndex);
            if (DecodeStopRequested())
                return;
            // A zero byte here begins an image without a descriptor.
            block = ReadByte();
            if (block < 0)
                return;
        }
        if (block == TRAILER) {
            if (AnimationSeen == 0)
                return;
            std::fseek(ImageFile, LoopPosition, SEEK_SET);
            BackgroundFillDue = 1;
            continue;
        }
        // Any other byte begins an image; without a separator it reuses the
        // previous descriptor and its local-table size (before the first
        // descriptor: the whole screen and the global palette).
        if (block == IMAGE_SEPARATOR && !ReadImageDescriptor())
            return;
        const ULONG* palette = GlobalPalette;
        if (LocalTablePresent != 0) {
            if (ReadColourTable(LocalTableEntries, LocalPalette) != 0)
                return;
            // The probe loads all 256 words: black beyond the table, as in
            // the global palette, rather than colours of an earlier table
            // that would take pel values of the 8-bit bitmap for nothing.
            std::memset(LocalPalette + LocalTableEntries, 0, sizeof(ULONG) * size_t(256 - LocalTableEntries));
            palette = LocalPalette;
        }
        DecodeImage(FrameDesc.width, FrameDesc.height, palette, FrameDesc.interlaced, TransparentIndex);
        PublishFrame();
        if (DecodeStopRequested())
            return;
        // What is left of the image's data (an end code in a later
        // sub-block, padding) is not a block.
        if (ImageDataEnded() == 0)
            SkipSubBlocks();
        TransparentIndex = -1;
        DisposalMethod = 0;
    }
}

void DecodeThread(void* arg)
{
    (void)arg;
    // Returning ends a platform thread as DosExit(EXIT_THREAD) would, and
    // lets tests and the fuzzer run the stream on their own thread.
    ReadBlockStream();
}

void ResetDecoderState()
{
    ResetLzwState();
    ResetDisposalState();
    ResetDecodeStop();

    std::memset(LocalPalette, 0, sizeof LocalPalette);
    TransparentIndex = -1;
    DisposalMethod = 0;
    LoopPosition = 0;
    AnimationSeen = 0;
    BackgroundFillDue = 1;
    std::memset(ExtensionBuffer, 0, sizeof ExtensionBuffer);
    LocalTablePresent = 0;
    LocalTableEntries = 0;

    FrameDesc = FRAMEDESC{};
    ImageInfo = IMAGEINFO{};
    std::memset(GlobalPalette, 0, sizeof GlobalPalette);
    std::memset(ColourMap, 0, sizeof ColourMap);
    // Every picture buffer holds at least this much (a larger one is sized
    // to a larger screen).
    std::memset(PixelBuffer, 0, PIXEL_BUFFER_BYTES);
}
