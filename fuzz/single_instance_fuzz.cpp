// libFuzzer target for the single-instance hand-over: the message a later
// start sends the running instance over its local socket (a count, then
// texts with 32-bit big-endian lengths). Properties beyond "no crash, no
// sanitizer report": an accepted message names at most 256 arguments, and
// what it decodes to is encoded as a message that decodes to the same.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "app/shell/single_instance.h"
#include "fuzz/fuzz_support.h"

using qf::app::shell::SingleInstance;
using qf::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QStringList args;
  QString working_dir;
  if (!SingleInstance::decode(bytes, args, working_dir)) return 0;
  check(args.size() <= 256, "at most 256 arguments");
  QStringList again;
  QString again_dir;
  check(SingleInstance::decode(SingleInstance::encode(args, working_dir), again, again_dir) && again == args &&
            again_dir == working_dir,
        "the encoding of a decoded message decodes to the same");
  return 0;
}
