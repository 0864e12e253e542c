#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/process.h"

namespace halvik {

// Reads an audio file (decoded as AudioFileReader does) and calls `on_block`
// with the index and the samples of every whole block of the channel that
// `audio_channel` picks: "left" or "right" of two channels, else one channel.
// A partial block at the end is not passed on, as the live station reads whole
// blocks only. The file is streamed through a buffer made once. Throws
// AudioError when the file cannot be opened or decoded.
void for_each_file_block(
    const std::filesystem::path& file, const std::string& audio_channel,
    const std::function<void(size_t index, std::span<const int16_t> block)>& on_block,
    ProcessRunner& processes = system_processes());

}  // namespace halvik
