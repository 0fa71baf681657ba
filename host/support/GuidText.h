// GUIDs on the host: the registry text form, read and written, and equality. Every host
// library, tool and kovdb command uses these; the module's own comparison is GuidEquals
// (firmware/foundation/MemoryPrimitives.h).
#ifndef KOV_HOST_SUPPORT_GUID_TEXT_H
#define KOV_HOST_SUPPORT_GUID_TEXT_H

#include "firmware/foundation/PiTypes.h"

#include <optional>
#include <string>

namespace kov::support {

// True when every field of A equals that of B.
bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case, without braces: Data1, Data2, Data3,
// then the eight bytes of Data4 in order.
std::string GuidToString(const EFI_GUID &Guid);

// Parses the form above, hex digits of either case, optionally within one pair of braces.
// Anything else (another length, a separator moved or missing, a character that is not a hex
// digit) gives no value.
std::optional<EFI_GUID> ParseGuid(const std::string &Text);

} // namespace kov::support

#endif
