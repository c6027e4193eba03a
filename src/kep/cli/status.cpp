#include <cerrno>
#include <cstring>

#include "kep/base/text.h"
#include "kep/cli/command.h"
#include "kep/cli/tabwriter.h"

namespace kep::cli {

Result<void> cmdStatus(CommandContext& c) {
  // Rows go straight into the cells; thousands of jobs are never all held at once.
  std::string cells;
  size_t jobs = 0;
  c.store->ForEach({}, [&](const store::Job& j) {
    ++jobs;
    cells.append(j.Ref).append(1, '\t').append(j.Status).append(1, '\t').append(j.Stage);
    cells.append("\treturns=").append(std::to_string(j.Returns)).append(1, '\t');
    for (size_t i = 0; i < j.History.size(); ++i) {
      if (i > 0) cells.append(" → ");
      cells.append(j.History[i]);
    }
    cells.append(1, '\n');
    // The note goes on its own line, under the history column.
    if (!j.Note.empty()) cells.append("\t\t\t\t").append(j.Note).append(1, '\n');
  });
  std::string table = jobs == 0 ? std::string("No jobs.\n") : alignColumns(cells, 0, 2);
  errno = 0;
  c.out.write(table.data(), static_cast<std::streamsize>(table.size()));
  c.out.flush();
  if (!c.out) return failf("write /dev/stdout: {}", errno != 0 ? std::strerror(errno) : "write failed");
  return {};
}

}  // namespace kep::cli
