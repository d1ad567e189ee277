#pragma once
// The end of a run that records to a server: the recorder's last send may hold the
// program for its bounded wait, and a stop signal then ends the program at once
// with the run's own exit code: nothing is being stopped any more.
#include "records/store_recorder.h"

#include <memory>

namespace tessaro::cli {

void FinishRecords(std::unique_ptr<records::StoreRecorder>& recorder, int exitCode);

} // namespace tessaro::cli
