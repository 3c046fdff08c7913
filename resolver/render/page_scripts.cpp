#include "render/page_scripts.h"

#include <nlohmann/json.hpp>

#include "extract/extract.h"

namespace tolvane::resolver::render {

const char* const kInitScript = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__tolvaneRender')) return;
  const roots = [];
  const media = [];
  Object.defineProperty(window, '__tolvaneRender', {value: {roots, media}, enumerable: false});
  const attachShadow = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function(init) {
    const root = attachShadow.call(this, init);
    if (roots.length < 2000) roots.push(root);
    return root;
  };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function() {
    if (media.length < 200 && !media.includes(this)) media.push(this);
    return play.apply(this, arguments);
  };
  window.open = function() { return null; };
})();)js";

namespace {

const char* const kProbe = R"js(((ads, maxSrc) => {
  const out = [];
  const seen = new Set();
  let budget = 50000;
  const add = (el) => {
    if (seen.has(el) || out.length >= 200) return;
    seen.add(el);
    const src = String(el.currentSrc || el.src || '');
    if (ads.includes(src) && isFinite(el.duration) && el.duration > 0 && !el.ended) {
      try { el.currentTime = el.duration; } catch (e) {}
    }
    let area = 0;
    try {
      const r = el.getBoundingClientRect();
      area = Math.max(0, r.width) * Math.max(0, r.height);
    } catch (e) {}
    // An address over the answer cap is no answer; it is not carried back either.
    out.push({src: src.length > maxSrc ? '' : src, video: el.tagName === 'VIDEO', area});
  };
  const visitWindow = (w, depth) => {
    let hook = null;
    try { hook = w.__tolvaneRender; } catch (e) {}
    if (!hook) return;
    for (const root of hook.roots) visit(root, depth + 1);
    for (const el of hook.media) add(el);
  };
  const visit = (root, depth) => {
    if (!root || depth > 8) return;
    let all;
    try { all = root.querySelectorAll('*'); } catch (e) { return; }
    for (const el of all) {
      if (--budget < 0) return;
      const tag = el.tagName;
      if (tag === 'VIDEO' || tag === 'AUDIO') add(el);
      if (el.shadowRoot) visit(el.shadowRoot, depth + 1);
      if (tag === 'IFRAME' || tag === 'FRAME') {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) {}
        if (doc) {
          visit(doc, depth + 1);
          visitWindow(el.contentWindow, depth + 1);
        }
      }
    }
  };
  visit(document, 0);
  visitWindow(window, 0);
  return out;
}))js";

}  // namespace

std::string ProbeExpression(const std::set<std::string>& ads) {
  const nlohmann::json list(ads);
  return std::string(kProbe) + "(" +
         list.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", " +
         std::to_string(kMaxAnswerBytes) + ")";
}

}  // namespace tolvane::resolver::render
