// What a person types as the controller's address: the settings dialog's
// address check and normalisation, and the program's text-to-integer rules,
// on arbitrary text. Besides not crashing they must agree with each other:
// a number converts back to itself, an accepted address normalises to four
// plain decimal parts that are accepted again, and normalising is idempotent.
#include <QString>
#include <QStringList>

#include "HaldCfgDlg.h"
#include "fuzz_check.h"

using namespace halden;

namespace {

bool OnlyNumberCharacters(const QString& text) {
  for (const QChar c : text)
    if (!(c.isDigit() && c.unicode() < 0x80) && !QStringLiteral(" +-$xXabcdefABCDEF").contains(c))
      return false;
  return true;
}

void CheckTextToInt(const QString& text) {
  const std::optional<int> value = TextToInt(text);
  if (!value) return;
  FUZZ_CHECK(OnlyNumberCharacters(text), "'%s' converted to %d", qPrintable(text), *value);
  FUZZ_CHECK(TextToInt(QString::number(*value)) == value, "%d does not convert back to itself", *value);
}

void CheckAddress(const QString& text) {
  const QString normal = NormalizeIP(text);
  FUZZ_CHECK(NormalizeIP(normal) == normal, "normalising '%s' twice gives another text", qPrintable(text));
  if (normal != text) {
    for (const QString& part : normal.split(u'.'))
      FUZZ_CHECK(TextToInt(part) && QString::number(*TextToInt(part)) == part,
                 "part '%s' of '%s' is not plain", qPrintable(part), qPrintable(normal));
  }
  if (!CheckHostIP(text)) return;
  const QStringList parts = normal.split(u'.');
  FUZZ_CHECK(parts.size() == 4, "accepted '%s' normalises to '%s'", qPrintable(text), qPrintable(normal));
  for (const QString& part : parts) {
    const std::optional<int> value = TextToInt(part);
    FUZZ_CHECK(value && *value >= 0 && *value <= 254 && QString::number(*value) == part,
               "accepted '%s' has part '%s'", qPrintable(text), qPrintable(part));
  }
  FUZZ_CHECK(CheckHostIP(normal), "'%s' is accepted, its normal form '%s' is not", qPrintable(text),
             qPrintable(normal));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

// Input: byte 0 bit 0 picks how the rest becomes text: UTF-8 as typed, or
// raw UTF-16 code units (any QChar, unpaired surrogates included).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const qsizetype length = static_cast<qsizetype>(size - 1);
  const QString text = (data[0] & 1u)
                           ? QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes), length / 2)
                           : QString::fromUtf8(bytes, length);
  CheckTextToInt(text);
  for (const QString& part : text.split(u'.')) CheckTextToInt(part);
  CheckAddress(text);
  return 0;
}
