// Replaying earlier answers to the LLM service.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/model/records.h"

namespace chatsvr {

// An answer worth replaying: stored, "done", not a refusal, with some text.
bool usableAnswer(const std::optional<model::Answer>& a);

// An answer as assistant content: its text merged into as few blocks as
// possible, interleaved only with the link-reading tool blocks; reasoning and
// other tool blocks are left out. nullopt when nothing remains.
std::optional<nlohmann::json> assistantContent(const model::Answer& a);

}  // namespace chatsvr
