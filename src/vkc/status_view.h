// The job status view: one queue item in a fixed 80-column frame drawn with
// heavy box-drawing lines, with the job's progress as ticked boxes and an
// arrow.
//
// The render functions return exact text (each line ends in a line break);
// fields count characters, not display columns, and a value too long for its
// field pushes the right-hand frame out instead of being cut, except in the
// two-column rows, which cut in the middle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/queue_item.h"

namespace velk::vkc {

// The whole view of `item`: 21 lines, 80 columns when the values fit. Dates
// ("Oct 05, 2024 03:07pm") are shown in the zone offset they carry. The
// estimate is shown only while the job executes, the completion time from
// Finished on, each only when valid.
std::string renderSimulationStatus(const QueueItem& item);
// Prints renderSimulationStatus() to standard output.
void printSimulationStatus(const QueueItem& item);

// `left`, `middle` repeated width - 2 times, `right`.
std::string renderBorder(std::string_view left, std::string_view middle, std::string_view right,
                         int width);
// `text` centred between two "┃" in `width` columns; an odd blank goes right.
std::string renderCenteredText(std::string_view text, int width);
// Two cells, the left fitted to 36 characters and the right to 37 with
// truncateMiddle: "┃ <left> ┃ <right> ┃".
std::string renderTwoColumnRow(std::string_view left, std::string_view right);
// "┃ " + `text` filled to 77 characters + "┃".
std::string renderFullRow(std::string_view text);
// The five progress boxes, Queued to Archived; box i is ticked when
// `state` >= i (so Error and unknown codes above it tick all five).
std::string renderStatusBoxes(int64_t state);
// The progress arrow: 15 "═" per state code from Queued's 15 up to 75, then
// "▶". A negative state draws the head alone.
std::string renderProgressArrow(int64_t state);
// The time line under the arrow: `text` (the estimate or completion text)
// after 47 blanks, or a blank row when `text` is empty.
std::string renderTimeLine(std::string_view text);

}  // namespace velk::vkc
