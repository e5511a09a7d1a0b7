#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace app_lib::companion_core::ws_client::terminal_delivery {

namespace {

// (By a key of known length: a C string's length would be measured anew at each comparison.)
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

std::size_t text_bytes(const AssistantBlock& b) {
  const Value* t = member(b.block, "text");
  return t && t->is_string() ? t->get_ref<const std::string&>().size() : 0;
}

bool is_final_answer(const AssistantBlock& b) {
  const Value* p = member(b.block, "phase");
  return p && p->is_string() && p->get_ref<const std::string&>() == "final_answer";
}

void forget_item_id(AssistantOutput& buffer, const std::optional<std::string>& id) {
  if (!id) return;
  auto it = buffer.item_ids.find(*id);
  if (it != buffer.item_ids.end() && --it->second == 0) buffer.item_ids.erase(it);
}

// The limits on a buffer whose running figures are current: oldest blocks that are not final answers
// go first; a single block left over the byte limit is cut on a character boundary.
void apply_limits(AssistantOutput& buffer) {
  auto& blocks = buffer.blocks;
  for (;;) {
    if (blocks.size() <= kMaxAssistantBlocks && buffer.text_bytes <= kMaxAssistantBytes) return;
    buffer.truncated = true;
    if (blocks.size() == 1) {
      Value& t = blocks.front().block["text"];
      if (t.is_string()) {
        auto& s = t.get_ref<std::string&>();
        std::size_t cut = std::min(s.size(), kMaxAssistantBytes);
        while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
        buffer.text_bytes = cut;
      }
      return;
    }
    auto victim = std::find_if(blocks.begin(), blocks.end(), [](const AssistantBlock& b) { return !is_final_answer(b); });
    if (victim == blocks.end()) victim = blocks.begin();
    buffer.text_bytes -= text_bytes(*victim);
    forget_item_id(buffer, victim->item_id);
    blocks.erase(victim);
  }
}

// The execution id and event of an assistant stream.event with a capturable execution id, both
// pointing into `frame`.
std::optional<std::pair<const std::string*, const Value*>> assistant_event_of(const Value& frame) {
  const Value* type = member(frame, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "stream.event") return std::nullopt;
  const Value* data = member(frame, "data");
  const Value* event = data ? member(*data, "event") : nullptr;
  const Value* etype = event ? member(*event, "type") : nullptr;
  if (!etype || !etype->is_string() || etype->get_ref<const std::string&>() != "assistant") return std::nullopt;
  const Value* id = member(*data, "execution_id");
  if (!id || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (text.empty() || text.starts_with("prewarm-")) return std::nullopt;
  return std::pair{&text, event};
}

constexpr std::uint64_t kAllQueued = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::string new_uuid() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::optional<std::string> frame_execution_id(const Value& frame) {
  const Value* data = member(frame, "data");
  const Value* id = data ? member(*data, "execution_id") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool is_terminal_type(const Value& frame) {
  const Value* type = member(frame, "type");
  if (!type || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  return t == "execution.completed" || t == "execution.failed";
}

// ---- assistant output ----

void record_event(AssistantOutput& buffer, const Value& event) {
  if (const Value* parent = member(event, "parent_tool_use_id"); parent && !parent->is_null()) return;
  // The text parts, joined by blank lines once the block that takes them is known: a streamed
  // block's text is then rewritten in place, in the room the previous text had.
  boost::container::small_vector<const std::string*, 4> parts;
  std::size_t fresh_bytes = 0;
  bool blank = true;
  const Value* message = member(event, "message");
  const Value* content = message ? member(*message, "content") : nullptr;
  if (content && content->is_array()) {
    for (const auto& part : *content) {
      const Value* type = member(part, "type");
      const Value* t = member(part, "text");
      if (!type || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
      if (!t || !t->is_string()) continue;
      const auto& piece = t->get_ref<const std::string&>();
      fresh_bytes += (parts.empty() ? 0 : 2) + piece.size();
      blank = blank && is_blank(piece);
      parts.push_back(&piece);
    }
  }
  // (The joining blank lines are blank too.)
  if (blank) return;
  auto join_into = [&](std::string& out) {
    if (out.capacity() > 2 * fresh_bytes + 64) std::string().swap(out);  // holds no far larger room
    out.clear();
    out.reserve(fresh_bytes);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += "\n\n";
      out += *parts[i];
    }
  };

  std::optional<std::string> item_id;
  if (const Value* id = member(event, "item_id"); id && id->is_string()) {
    item_id = id->get<std::string>();
  } else if (const Value* mid = message ? member(*message, "id") : nullptr; mid && mid->is_string()) {
    item_id = mid->get<std::string>();
  }
  if (item_id && item_id->empty()) item_id.reset();

  const Value* streaming_v = member(event, "_streaming");
  const bool streaming = streaming_v && streaming_v->is_boolean() && streaming_v->get<bool>();

  std::optional<std::string> phase;
  if (const Value* p = member(event, "phase"); p && p->is_string()) {
    const auto& name = p->get_ref<const std::string&>();
    if (name == "final_answer" || name == "commentary") phase = name;
  }

  auto& blocks = buffer.blocks;
  if (!streaming) {
    std::erase_if(blocks, [&](const AssistantBlock& b) {
      if (!b.streaming || b.item_id) return false;
      buffer.text_bytes -= text_bytes(b);
      return true;
    });
  }

  auto fresh_block = [&] {
    Value block = Value::object();
    std::string text;
    join_into(text);
    block["text"] = std::move(text);
    if (item_id) block["item_id"] = *item_id;
    if (phase) block["phase"] = *phase;
    return block;
  };
  // A replaced block keeps its item id (the match is by id, or both have none); when its phase
  // is the same too, only the text changes, and it is changed in place.
  auto replace = [&](AssistantBlock& old) {
    buffer.text_bytes = buffer.text_bytes - text_bytes(old) + fresh_bytes;
    Value* old_text = old.block.is_object() ? &old.block["text"] : nullptr;
    const Value* old_phase = member(old.block, "phase");
    const bool same_phase =
        phase ? old_phase && old_phase->is_string() && old_phase->get_ref<const std::string&>() == *phase : !old_phase;
    if (old_text && old_text->is_string() && same_phase) {
      join_into(old_text->get_ref<std::string&>());
    } else {
      old.block = fresh_block();
    }
    old.streaming = streaming;
  };
  auto place = [&]() {
    if (item_id) {
      // Item ids are unique among the blocks; the latest block is the likeliest match.
      if (buffer.item_ids.contains(*item_id)) {
        auto it = std::find_if(blocks.rbegin(), blocks.rend(), [&](const AssistantBlock& b) { return b.item_id == item_id; });
        if (it != blocks.rend()) {
          replace(*it);
          return;
        }
      }
    } else if (streaming) {
      auto it = std::find_if(blocks.begin(), blocks.end(), [](const AssistantBlock& b) { return b.streaming && !b.item_id; });
      if (it != blocks.end()) {
        replace(*it);
        return;
      }
    }
    AssistantBlock fresh{item_id, fresh_block(), streaming};
    if (!blocks.empty() && blocks.back().block == fresh.block) return;
    blocks.push_back(std::move(fresh));
    buffer.text_bytes += fresh_bytes;
    if (item_id) ++buffer.item_ids[*item_id];
  };
  place();
  apply_limits(buffer);
}

void enforce_limits(AssistantOutput& buffer) {
  buffer.text_bytes = 0;
  buffer.item_ids.clear();
  for (const auto& b : buffer.blocks) {
    buffer.text_bytes += text_bytes(b);
    if (b.item_id) ++buffer.item_ids[*b.item_id];
  }
  apply_limits(buffer);
}

// ---- the state ----

void TerminalDeliveryState::RememberedIds::add(const std::string& id) {
  if (!set_.insert(id).second) return;
  order_.push_back(id);
  while (order_.size() > kRememberedIds) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

bool TerminalDeliveryState::track_frame(const Value& frame) {
  if (!is_terminal_type(frame)) return false;
  auto id = frame_execution_id(frame);
  if (!id || id->empty()) return false;
  std::lock_guard lock(mutex_);
  run_queued_captures_locked(*id, kAllQueued);
  if (pending_.contains(*id) || acknowledged_.contains(*id)) return true;
  Value copy = frame;
  Value& data = copy["data"];
  if (auto it = assistant_output_.find(*id); it != assistant_output_.end()) {
    AssistantOutput out = std::move(it->second);
    assistant_output_.erase(it);
    if (!out.blocks.empty()) {
      Value arr = Value::array();
      for (auto& b : out.blocks) arr.push_back(std::move(b.block));
      data["assistant_output"] = std::move(arr);
      if (out.truncated) data["assistant_output_truncated"] = true;
    }
  }
  data["terminal_delivery_id"] = new_uuid();
  pending_[*id] = PendingTerminalFrame{std::move(copy), next_sequence_++, std::nullopt};
  return true;
}

std::vector<Value> TerminalDeliveryState::take_due_frames(Instant now, bool force) {
  std::lock_guard lock(mutex_);
  if (mode_ == ReceiptMode::Unknown) return {};
  std::vector<PendingTerminalFrame*> due;
  for (auto& [id, p] : pending_) {
    bool is_due = force || !p.last_write;
    if (!is_due) {
      auto elapsed = now > *p.last_write ? now - *p.last_write : Instant::duration::zero();
      is_due = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= 5;
    }
    if (is_due) due.push_back(&p);
  }
  std::sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
  std::vector<Value> out;
  out.reserve(due.size());
  for (auto* p : due) {
    p->last_write = now;
    out.push_back(p->frame);
  }
  return out;
}

void TerminalDeliveryState::note_written(const Value& frame) {
  // Only a terminal frame can be pending; any other frame needs no lock.
  if (!is_terminal_type(frame)) return;
  {
    std::lock_guard lock(mutex_);
    if (mode_ != ReceiptMode::None) return;
  }
  // (Through a pointer: a conditional between the frame's data and a temporary would copy the data.)
  static const Value kNone;
  const Value* data = member(frame, "data");
  acknowledge(data ? *data : kNone);
}

bool TerminalDeliveryState::acknowledge(const Value& data) {
  const Value* id = member(data, "execution_id");
  const Value* delivery = member(data, "terminal_delivery_id");
  if (!id || !id->is_string() || !delivery || !delivery->is_string()) return false;
  const auto& eid = id->get_ref<const std::string&>();
  std::lock_guard lock(mutex_);
  auto it = pending_.find(eid);
  if (it == pending_.end()) return false;
  const Value* have = member(it->second.frame["data"], "terminal_delivery_id");
  if (!have || !have->is_string() || *have != *delivery) return false;
  pending_.erase(it);
  acknowledged_.add(eid);
  return true;
}

ReceiptMode TerminalDeliveryState::receipt_mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void TerminalDeliveryState::set_receipt_mode(ReceiptMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void TerminalDeliveryState::capture_locked(const std::string& execution_id, const Value& event) {
  // A buffer exists only for an execution that is neither taken over, acknowledged nor
  // suppressed: taking over or suppressing drops the buffer, and none of them lets a new one
  // start. So an existing buffer needs no further check.
  if (auto it = assistant_output_.find(execution_id); it != assistant_output_.end()) {
    record_event(it->second, event);
    return;
  }
  if (pending_.contains(execution_id) || acknowledged_.contains(execution_id) ||
      capture_suppressed_.contains(execution_id))
    return;
  record_event(assistant_output_[execution_id], event);
}

void TerminalDeliveryState::run_queued_captures_locked(const std::string& execution_id, std::uint64_t through) {
  for (std::size_t i = 0; i < queued_captures_.size();) {
    const QueuedCapture q = queued_captures_[i];
    if (*q.execution_id != execution_id) {
      ++i;
      continue;
    }
    // Out of the queue first: once its capture has begun, its owner may let the frame go.
    queued_captures_.erase(queued_captures_.begin() + static_cast<std::ptrdiff_t>(i));
    capture_locked(execution_id, *q.event);
    if (q.ticket == through) return;
  }
}

TerminalDeliveryState::DeferredCapture TerminalDeliveryState::defer_assistant_capture(
    const std::shared_ptr<TerminalDeliveryState>& state, const Value& frame) {
  auto found = assistant_event_of(frame);
  if (!found || !state) return {};
  std::lock_guard lock(state->mutex_);
  const auto ticket = state->next_capture_ticket_++;
  state->queued_captures_.push_back(QueuedCapture{ticket, found->first, found->second});
  return DeferredCapture(state, ticket);
}

void TerminalDeliveryState::finish_capture(std::uint64_t ticket) noexcept {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(queued_captures_.begin(), queued_captures_.end(),
                         [&](const QueuedCapture& q) { return q.ticket == ticket; });
  if (it == queued_captures_.end()) return;  // a terminal frame of its execution took it
  // The id lives in this ticket's own frame, which stays alive during the call.
  const std::string& execution_id = *it->execution_id;
  try {
    run_queued_captures_locked(execution_id, ticket);
  } catch (...) {
    // Out of memory while folding text in: that capture is lost, but the ticket must leave the
    // queue before its frame goes.
    std::erase_if(queued_captures_, [&](const QueuedCapture& q) { return q.ticket == ticket; });
  }
}

TerminalDeliveryState::DeferredCapture::DeferredCapture(DeferredCapture&& other) noexcept
    : state_(std::move(other.state_)), ticket_(std::exchange(other.ticket_, 0)) {}

TerminalDeliveryState::DeferredCapture& TerminalDeliveryState::DeferredCapture::operator=(
    DeferredCapture&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    ticket_ = std::exchange(other.ticket_, 0);
  }
  return *this;
}

void TerminalDeliveryState::DeferredCapture::finish() noexcept {
  auto state = std::move(state_);
  const auto ticket = std::exchange(ticket_, 0);
  if (state && ticket != 0) state->finish_capture(ticket);
}

void TerminalDeliveryState::suppress_assistant_capture(const std::string& execution_id) {
  std::lock_guard lock(mutex_);
  assistant_output_.erase(execution_id);
  capture_suppressed_.add(execution_id);
}

std::size_t TerminalDeliveryState::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::optional<AssistantOutput> TerminalDeliveryState::assistant_output(const std::string& execution_id) const {
  std::lock_guard lock(mutex_);
  auto it = assistant_output_.find(execution_id);
  if (it == assistant_output_.end()) return std::nullopt;
  return it->second;
}

}  // namespace app_lib::companion_core::ws_client::terminal_delivery
