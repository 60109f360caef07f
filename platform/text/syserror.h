// System error texts: the words this platform gives for the Windows, Winsock
// and CryptoAPI error codes the system can meet (our own wording, English and
// Japanese), shaped as the system message formatter returns them.
#pragma once

#include "platform/core/types.h"

// The text of a code, ending in CR LF as the system formatter gives it; empty
// when the code has no text. Language 0 or LANG_NEUTRAL_DEFAULT is the user's
// (the user-interface language); LANG_JAPANESE_JAPAN gives Japanese, any other
// language English.
WString FormatSystemMessageW(DWORD code, LANGID language = LANG_NEUTRAL_DEFAULT);
