// AsciiBoundedLength, RangesOverlap, AsciiCopyBounded and AsciiCopyBoundedN against a
// reference written from their contracts.
//
// The source string ends at a guard page, and when it is not terminated it is exactly as long
// as the functions may read, so a read one byte too far faults. The destination lies either
// in a region of its own (ending at a guard page when it is small) or overlapping the source.
// The bytes around both are compared with what the reference leaves, so a write that should
// not happen, or one byte too many, shows.
#include "firmware/foundation/SafeString.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/FuzzTargets.h"

#include <cstring>
#include <vector>

namespace kov::fuzz {
namespace {

constexpr UINTN REFERENCE_MAX = 1000000;
constexpr size_t SOURCE_REGION = 1 << 21;           // source strings and overlapping dests
constexpr size_t DESTINATION_REGION = 1000000 + 64; // a whole SAFE_STRING_MAX destination
constexpr size_t WINDOW = 16;                       // compared bytes before and after a range

// Memory as the reference sees it: snapshots of the windows the call may touch.
class Snapshot {
public:
  void Take(const uint8_t *Begin, const uint8_t *End, const uint8_t *RegionBegin,
            const uint8_t *RegionEnd) {
    if (Begin < RegionBegin) {
      Begin = RegionBegin;
    }
    if (End > RegionEnd) {
      End = RegionEnd;
    }
    if (Begin < End) {
      Windows.push_back({Begin, std::vector<uint8_t>(Begin, End)});
    }
  }
  uint8_t Read(uintptr_t Address) const {
    for (const WindowBytes &Window : Windows) {
      const uintptr_t Base = reinterpret_cast<uintptr_t>(Window.Base);
      if (Address >= Base && Address - Base < Window.Bytes.size()) {
        return Window.Bytes[Address - Base];
      }
    }
    Mismatch("reference read outside its windows at 0x%lX", static_cast<unsigned long>(Address));
  }
  void Write(uintptr_t Address, uint8_t Value) {
    bool Stored = false;
    for (WindowBytes &Window : Windows) {
      const uintptr_t Base = reinterpret_cast<uintptr_t>(Window.Base);
      if (Address >= Base && Address - Base < Window.Bytes.size()) {
        Window.Bytes[Address - Base] = Value;
        Stored = true;
      }
    }
    if (!Stored) {
      Mismatch("reference write outside its windows at 0x%lX",
               static_cast<unsigned long>(Address));
    }
  }
  void Compare(const char *What) const {
    for (const WindowBytes &Window : Windows) {
      ExpectBytes(Window.Bytes.data(), Window.Base, Window.Bytes.size(), What);
    }
  }

private:
  struct WindowBytes {
    const uint8_t *Base;
    std::vector<uint8_t> Bytes;
  };
  std::vector<WindowBytes> Windows;
};

// ---- The reference ----------------------------------------------------------------------------

UINTN RefBoundedLength(const Snapshot &Memory, uintptr_t Text, UINTN Limit) {
  if (Text == 0 || Limit == 0) {
    return 0;
  }
  UINTN Length = 0;
  while (Memory.Read(Text + Length) != 0) {
    if (Length >= Limit - 1) {
      return Limit;
    }
    Length++;
  }
  return Length;
}

bool RefOverlap(uint64_t StartA, uint64_t SizeA, uint64_t StartB, uint64_t SizeB) {
  return (StartA >= StartB && StartA < StartB + SizeB) ||
         (StartB >= StartA && StartB < StartA + SizeA);
}

EFI_STATUS RefCopy(Snapshot &Memory, uintptr_t Destination, UINTN DestinationSize,
                   uintptr_t Source, bool Bounded, UINTN CopyLimit) {
  if (Destination == 0 || Source == 0 || DestinationSize > REFERENCE_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  if (Bounded && CopyLimit > REFERENCE_MAX) {
    return EFI_INVALID_PARAMETER;
  }
  if (DestinationSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Limit = Bounded && CopyLimit < DestinationSize ? CopyLimit : DestinationSize;
  const UINTN Length = RefBoundedLength(Memory, Source, Limit);
  if ((!Bounded || CopyLimit >= DestinationSize) && DestinationSize <= Length) {
    return EFI_BUFFER_TOO_SMALL;
  }
  if (RefOverlap(Destination, DestinationSize, Source, static_cast<uint64_t>(Length) + 1)) {
    return EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Memory.Write(Destination + Index, Memory.Read(Source + Index));
  }
  Memory.Write(Destination + Length, 0);
  return EFI_SUCCESS;
}

// ---- Inputs -----------------------------------------------------------------------------------

// A size: mostly small, sometimes at the edges of SAFE_STRING_MAX or huge.
UINTN PickSize(ByteReader &In) {
  const uint8_t Kind = In.U8();
  switch (Kind % 8) {
  case 0: return In.U8() % 4;
  case 1: return 999998 + In.U8() % 5; // 999,998 to 1,000,002
  case 2: return In.U32();
  case 3: return 16 + In.U8() % 4 - 2;
  default: return In.U16() % 300;
  }
}

// Places a source string at the end of the source region: Length bytes from the input, the
// last one a NUL when Terminated. Returns its address.
uint8_t *PlaceSource(ByteReader &In, GuardedRegion &Region, size_t Length, bool Terminated) {
  uint8_t *Text = Region.Tail(Length);
  // Past the input the string goes on with plain characters.
  const size_t FromInput = Length < In.Remaining() ? Length : In.Remaining();
  std::memset(Text + FromInput, 'a', Length - FromInput);
  for (size_t Index = 0; Index < FromInput; Index++) {
    uint8_t Byte = In.U8();
    // Embedded NULs only where the input asks twice, so most strings are long.
    if (Byte == 0 && In.U8() != 0) {
      Byte = 'a';
    }
    Text[Index] = Byte;
  }
  if (Terminated && Length > 0) {
    Text[Length - 1] = 0;
  }
  for (size_t Index = 0; Index + 1 < FromInput && !Terminated; Index++) {
    if (Text[Index] == 0) {
      Text[Index] = 'b'; // an unterminated source has no NUL at all
    }
  }
  if (!Terminated && Length > 0 && Text[Length - 1] == 0) {
    Text[Length - 1] = 'c';
  }
  return Text;
}

} // namespace

int FuzzSafeString(const uint8_t *Data, size_t Size) {
  static GuardedRegion SourceRegion(SOURCE_REGION);
  static GuardedRegion DestinationRegion(DESTINATION_REGION);
  ByteReader In(Data, Size);
  const uint8_t Operation = In.U8() % 4;

  if (Operation == 1) {
    // RangesOverlap takes any addresses; ranges that do not wrap past 2^32 (as real ones
    // cannot) are compared with exact arithmetic.
    const UINT32 StartA = In.U32(), StartB = In.U32();
    UINT32 SizeA = In.U32(), SizeB = In.U32();
    const uint8_t Shape = In.U8();
    if (Shape & 1) {
      SizeA %= 64;
    }
    if (Shape & 2) {
      SizeB %= 64;
    }
    if (static_cast<uint64_t>(StartA) + SizeA > 0x100000000ull ||
        static_cast<uint64_t>(StartB) + SizeB > 0x100000000ull) {
      return 0;
    }
    const BOOLEAN Got = RangesOverlap(reinterpret_cast<const VOID *>(StartA), SizeA,
                                      reinterpret_cast<const VOID *>(StartB), SizeB);
    ExpectEqual(RefOverlap(StartA, SizeA, StartB, SizeB) ? 1 : 0, Got, "RangesOverlap");
    return 0;
  }

  const bool Bounded = Operation == 3;
  UINTN DestinationSize = PickSize(In);
  const UINTN CopyLimit = Bounded ? PickSize(In) : 0;
  const uint8_t Flags = In.U8();
  const bool NullSource = (Flags & 0x07) == 0;
  const bool NullDestination = (Flags & 0x38) == 0;
  const bool Overlapping = (Flags & 0x40) != 0;
  const bool Terminated = (Flags & 0x80) != 0 || In.U8() < 64;

  // The bound the callee may read up to when the source has no NUL.
  UINTN ReadBound = 0;
  if (Operation == 0) {
    ReadBound = PickSize(In);
  } else {
    ReadBound = Bounded && CopyLimit < DestinationSize ? CopyLimit : DestinationSize;
  }
  size_t Length = 0;
  if (Terminated) {
    Length = 1 + In.U16() % 400;
    if (In.U8() == 0xFF) {
      Length = 1 + In.U32() % (SOURCE_REGION / 2);
    }
  } else {
    // Exactly as many bytes as may be read; a bound beyond the region is not a valid call
    // for an unterminated source.
    if (ReadBound == 0 || ReadBound > SOURCE_REGION / 2 || ReadBound > REFERENCE_MAX) {
      return 0;
    }
    Length = ReadBound;
  }
  uint8_t *Source = PlaceSource(In, SourceRegion, Length, Terminated);

  Snapshot Memory;
  Memory.Take(Source - WINDOW, SourceRegion.End(), SourceRegion.Begin(), SourceRegion.End());
  const uintptr_t SourceAddress = NullSource ? 0 : reinterpret_cast<uintptr_t>(Source);

  if (Operation == 0) {
    const UINTN Expected = RefBoundedLength(Memory, SourceAddress, ReadBound);
    const UINTN Got = AsciiBoundedLength(NullSource ? nullptr : reinterpret_cast<CHAR8 *>(Source),
                                         ReadBound);
    ExpectEqual(Expected, Got, "AsciiBoundedLength");
    return 0;
  }

  uint8_t *Destination = nullptr;
  if (Overlapping) {
    // Anywhere from 64 bytes below the source to past its end, inside the source region;
    // a destination size that would run past the region is cut, unless it is refused anyway.
    const size_t Below = In.U8() % 65;
    const size_t Above = In.U16() % (Length + 65);
    Destination = Source - Below + Above;
    if (Destination >= SourceRegion.End()) {
      Destination = SourceRegion.End() - 1;
    }
    const size_t Room = static_cast<size_t>(SourceRegion.End() - Destination);
    if (DestinationSize <= REFERENCE_MAX && DestinationSize > Room) {
      DestinationSize = Room;
    }
    Memory.Take(Destination - WINDOW, SourceRegion.End(), SourceRegion.Begin(),
                SourceRegion.End());
  } else {
    const size_t Room = DestinationRegion.Size();
    const size_t Used = DestinationSize < Room ? DestinationSize : Room;
    Destination = DestinationRegion.Tail(Used);
    uint8_t *FillBegin = Destination - (Destination - DestinationRegion.Begin() >= 64 ? 64 : 0);
    // A copy writes at most the source's length and a NUL: that much of the destination,
    // and its last bytes, are compared.
    const size_t Written = Used < Length + WINDOW ? Used : Length + WINDOW;
    std::memset(FillBegin, 0xA5, static_cast<size_t>(Destination - FillBegin) + Written);
    Memory.Take(Destination - WINDOW, Destination + Written + WINDOW, DestinationRegion.Begin(),
                DestinationRegion.End());
    if (Used > Written + WINDOW) {
      Memory.Take(DestinationRegion.End() - 64, DestinationRegion.End(), DestinationRegion.Begin(),
                  DestinationRegion.End());
    }
  }
  const uintptr_t DestinationAddress =
      NullDestination ? 0 : reinterpret_cast<uintptr_t>(Destination);

  const EFI_STATUS Expected =
      RefCopy(Memory, DestinationAddress, DestinationSize, SourceAddress, Bounded, CopyLimit);
  CHAR8 *DestinationArgument = NullDestination ? nullptr : reinterpret_cast<CHAR8 *>(Destination);
  const CHAR8 *SourceArgument = NullSource ? nullptr : reinterpret_cast<const CHAR8 *>(Source);
  const EFI_STATUS Got =
      Bounded ? AsciiCopyBoundedN(DestinationArgument, DestinationSize, SourceArgument, CopyLimit)
              : AsciiCopyBounded(DestinationArgument, DestinationSize, SourceArgument);
  ExpectEqual(Expected, Got, Bounded ? "AsciiCopyBoundedN status" : "AsciiCopyBounded status");
  Memory.Compare(Bounded ? "AsciiCopyBoundedN memory" : "AsciiCopyBounded memory");
  return 0;
}

} // namespace kov::fuzz
