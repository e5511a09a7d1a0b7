#pragma once
// The content rules of a memory candidate's payload, by the candidate's type, and the check of a
// profile's business web address. Strict: exactly the allowed keys and values, one fixed text
// per kind of fault, the first fault found decides, nothing repaired.
//
// Pure functions of the JSON value; callable from any thread.
#include <expected>
#include <string>
#include <string_view>

#include "base/json/fwd.hpp"

namespace app_lib::companion_core::memory_capture::protocol_payload {

// The four kinds of memory, in their declared order.
enum class CandidateType { entity, fact, procedure, profile };

inline constexpr std::string_view kBusinessUrlInvalid = "candidate business URL is invalid";

// Success, or one of the payload failure texts ("candidate payload fields are invalid", ...).
// `payload` is a JSON object.
std::expected<void, std::string> validate_payload(CandidateType type, const base::json::Value& payload);

// A profile's `business_url`: a blank text passes; otherwise an http or https address of at
// most 500 characters, without white space, with user information, host and port in a sound
// form, that a standard URL parser takes as absolute. Error: kBusinessUrlInvalid.
std::expected<void, std::string> check_business_url(const base::json::Value& value);

}  // namespace app_lib::companion_core::memory_capture::protocol_payload
