// UITree's input and events: touches, scrolls and typing from surfaces become the events the
// scripts expect, and images load off the queue and come back to it.
#include <chrono>

#include "platform/foundation/system_log.h"
#include "platform/graphics/image_loader.h"
#include "runtime/ui/ui_tree.h"

namespace vexari::runtime::ui {

using platform::DisplayNode;
using script_bridge::Value;

// Posts f to the main queue with the root's surface held weakly, so f is skipped if the surface is
// gone when the block runs. An unknown rootTag drops f without running it.
void UITree::withSurface(int rootTag, std::function<void(platform::ViewSurface&)> f) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  auto it = roots_.find(rootTag);
  if (it == roots_.end()) return;
  platform::DispatchQueue::main()->async([surface = it->second.surface, f = std::move(f)] {
    if (auto s = surface.lock()) f(*s);
  });
}

void UITree::touches(platform::TouchPhase phase, const std::vector<platform::TouchPoint>& touches,
                     const std::vector<std::size_t>& changed) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  // Indexed by the phase's integer value, so TouchPhase must keep the order Start, Move, End,
  // Cancel that this array uses.
  static const char* const names[] = {"topTouchStart", "topTouchMove", "topTouchEnd", "topTouchCancel"};
  Value list = Value::array();
  // Every current touch goes into the list, not only the changed ones; the script tells them apart
  // through the indices below.
  for (const auto& t : touches) {
    list.push_back({{"target", t.target},
                    {"identifier", t.identifier},
                    {"pageX", t.page.x},
                    {"pageY", t.page.y},
                    {"locationX", t.location.x},
                    {"locationY", t.location.y},
                    {"timestamp", t.timestampMs},
                    {"force", 0}});
  }
  Value indices = Value::array();
  // Positions into touches, passed through as given.
  for (std::size_t i : changed) indices.push_back(i);
  callScript("RCTEventEmitter", "receiveTouches",
             Value::array({names[int(phase)], std::move(list), std::move(indices)}));
}

// Builds the payload from the view's current offset, content size and frame; inset is always zero
// and zoom one.
void UITree::sendScrollEvent(ShadowView* v, const char* event) {
  const auto& o = v->look.contentOffset;
  Value body = {{"contentOffset", {{"x", o.x}, {"y", o.y}}},
                {"contentInset", {{"top", 0}, {"left", 0}, {"bottom", 0}, {"right", 0}}},
                {"contentSize", {{"width", v->look.contentSize.width}, {"height", v->look.contentSize.height}}},
                {"layoutMeasurement", {{"width", v->frame.width}, {"height", v->frame.height}}},
                {"zoomScale", 1},
                {"responderIgnoreScroll", true},
                {"target", v->tag}};
  emit(v->tag, event, std::move(body));
}

void UITree::scrolled(int tag, platform::Point offset, platform::ScrollPhase phase) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  if (!v || v->kind != ViewKind::ScrollView) return;
  // The offset is stored and then clamped, so moved compares clamped values. With content height
  // 1000 and frame height 400, maxY is 600; a surface at 600 reporting 650 is clamped back to 600,
  // so moved is false.
  const platform::Point before = v->look.contentOffset;
  v->look.contentOffset = offset;
  clampOffset(v);
  const bool moved = before != v->look.contentOffset;
  if (moved) markDirty(v);
  // Drag and momentum events are sent whether or not the offset changed; only a plain Scroll with
  // no movement sends nothing.
  switch (phase) {
    case platform::ScrollPhase::BeginDrag:
      sendScrollEvent(v, "topScrollBeginDrag");
      break;
    case platform::ScrollPhase::EndDrag:
      sendScrollEvent(v, "topScrollEndDrag");
      break;
    case platform::ScrollPhase::MomentumEnd:
      sendScrollEvent(v, "topMomentumScrollEnd");
      break;
    case platform::ScrollPhase::Scroll: {
      if (!moved) break;
      // scrollEventThrottle: at most one scroll event per that many milliseconds (0: each).
      const auto now = std::chrono::steady_clock::now();
      // With a throttle of 16 ms, movements at 0, 10 and 20 ms send only the first and third,
      // because lastScrollEvent advances only when an event is sent.
      if (v->scrollEventThrottleMs <= 0 ||
          now - v->lastScrollEvent >= std::chrono::duration<double, std::milli>(v->scrollEventThrottleMs)) {
        v->lastScrollEvent = now;
        sendScrollEvent(v, "topScroll");
      }
      break;
    }
  }
  // Only a change of offset presents the root again.
  if (moved) {
    if (auto root = roots_.find(v->rootTag); root != roots_.end()) present(root->second);
  }
}

void UITree::scrollTo(int tag, platform::Point offset) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  if (!v || v->kind != ViewKind::ScrollView) return;
  // Layout runs first so contentSize and frame are current before scrolled clamps the requested
  // offset.
  layoutIfNeeded();
  scrolled(tag, offset, platform::ScrollPhase::Scroll);
  // A scroll the script asked for ends at once, as an animation would at its end.
  sendScrollEvent(v, "topMomentumScrollEnd");
}

void UITree::textChanged(int tag, const std::string& text) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  // An unchanged text sends no event and leaves nativeEventCount as it is.
  if (!v || v->kind != ViewKind::TextInput || text == v->inputText) return;
  v->inputText = text;
  ++v->nativeEventCount;
  // A new Input is built instead of editing look.input in place, because snapshots copy look and
  // share that pointer; earlier snapshots keep the old text.
  auto input = std::make_shared<DisplayNode::Input>(*v->look.input);
  input->text = text;
  input->eventCount = v->nativeEventCount;
  v->look.input = std::move(input);
  // The text's size may change, so Yoga must measure the field again in layoutAndPresent.
  if (v->yoga) YGNodeMarkDirty(v->yoga);
  markDirty(v);
  emit(tag, "topChange", {{"text", text}, {"eventCount", v->nativeEventCount}});
  layoutAndPresent();
}

void UITree::selectionChanged(int tag, int start, int end) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  if (!view(tag)) return;
  emit(tag, "topSelectionChange", {{"selection", {{"start", start}, {"end", end}}}});
}

void UITree::focusChanged(int tag, bool focused) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  if (!v) return;
  if (focused) {
    emit(tag, "topFocus", Value::object());
  } else {
    emit(tag, "topBlur", Value::object());
    // Losing focus sends blur and then end-editing, the latter with the last text stored by
    // textChanged.
    emit(tag, "topEndEditing", {{"text", v->inputText}});
  }
}

void UITree::submitted(int tag) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  if (!v) return;
  emit(tag, "topSubmitEditing", {{"text", v->inputText}});
}

void UITree::keyPressed(int tag, const std::string& key) {
  VEXARI_CHECK_SEQUENCE(shadowSequence_);
  ShadowView* v = view(tag);
  if (!v) return;
  // Reports the current nativeEventCount without raising it.
  emit(tag, "topKeyPress", {{"key", key}, {"eventCount", v->nativeEventCount}});
}

void UITree::loadImage(ShadowView* v) {
  // Each call raises imageGeneration, so a load that finishes after a newer call, or after the
  // view is removed, fails the generation check below and is dropped. The old image is cleared at
  // once, and an empty uri leaves the view with no image and starts no load.
  const std::uint64_t generation = ++v->imageGeneration;
  v->look.image.reset();
  markDirty(v);
  if (v->imageUri.empty()) return;
  if (v->onLoadStart) emit(v->tag, "topLoadStart", Value::object());
  std::weak_ptr<UITree> weak = weak_from_this();
  const int tag = v->tag;
  const std::string uri = v->imageUri;
  // The tree is held weakly and checked twice, before posting and when the block runs. The view is
  // looked up again by tag on the tree's queue rather than through v, which may be gone by then.
  platform::ImageLoader::shared().load(uri, [weak, tag, generation, uri](const auto& result) {
    auto tree = weak.lock();
    if (!tree) return;
    tree->queue->async([weak, tag, generation, uri, result] {
      auto t = weak.lock();
      if (!t) return;
      ShadowView* v = t->view(tag);
      if (!v || v->imageGeneration != generation) return;  // replaced or gone meanwhile
      if (result.ok()) {
        v->look.image = result.value();
        markDirty(v);
        if (v->onLoad) {
          t->emit(
              tag, "topLoad",
              {{"source", {{"uri", uri}, {"width", result.value()->width()}, {"height", result.value()->height()}}}});
        }
      } else {
        platform::SystemLog::write("Image: " + result.status().message());
        if (v->onError) t->emit(tag, "topError", {{"error", result.status().message()}});
      }
      // LoadEnd follows both success and failure.
      if (v->onLoadEnd) t->emit(tag, "topLoadEnd", Value::object());
      if (auto root = t->roots_.find(v->rootTag); root != t->roots_.end()) t->present(root->second);
    });
  });
}

}  // namespace vexari::runtime::ui
