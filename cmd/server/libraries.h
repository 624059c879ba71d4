#pragma once

namespace signaling::cmd {

// SetUpLibraries tunes the libraries both programs use, once at start,
// before any of them runs.
void SetUpLibraries();

}  // namespace signaling::cmd
