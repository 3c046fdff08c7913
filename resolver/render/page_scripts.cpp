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

const char* const kProbe = R"js(((ads, maxSrc, maxPlayers) => {
  const out = [];
  const seen = new Set();
  let budget = 50000;
  const add = (el) => {
    if (seen.has(el) || out.length >= maxPlayers) return;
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
    let sourced = src !== '';
    try {
      sourced = sourced || !!el.srcObject || !!el.getAttribute('src') ||
                !!el.querySelector('source[src]');
    } catch (e) {}
    // An address over the answer cap is no answer; it is not carried back either.
    out.push({src: src.length > maxSrc ? '' : src, video: el.tagName === 'VIDEO', area,
              muted: !!(el.muted || el.defaultMuted), loop: !!el.loop, autoplay: !!el.autoplay,
              controls: !!el.controls, sourced});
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

// The play click's target: the largest visible element whose role, aria-label, title, class or
// id names "play" as a word (a poster's overlay, a play button), else the largest visible <video>
// or <audio>; at least 24 px each way, its centre in the viewport, in the document, open shadow
// roots and same-origin frames. The click lands on its centre: for a named element the element
// there must be it, inside it or around it; over a player, whatever is on top (its poster)
// takes it. Never a link, form or form control there: the click must start the player, not
// leave the page or send anything. Its value is {x, y} in the page's viewport, or null.
const char* const kClickTarget = R"js((() => {
  const minSide = 24;
  // "play" as a word of its own: play-button, vjs-big-play, bigPlay, "Play video"; not display.
  const named = /(^|[^a-zA-Z])(play|Play|PLAY)|[a-z](Play|PLAY)/;
  let best = null;
  let budget = 50000;
  const consider = (el, doc, dx, dy, rank) => {
    let r;
    try { r = el.getBoundingClientRect(); } catch (e) { return; }
    if (r.width < minSide || r.height < minSide) return;
    const view = doc.defaultView;
    const style = view ? view.getComputedStyle(el) : null;
    if (style && (style.visibility === 'hidden' || style.display === 'none' ||
                  Number(style.opacity) === 0)) return;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || (view && (x > view.innerWidth || y > view.innerHeight))) return;
    const area = r.width * r.height;
    if (best && (best.rank > rank || (best.rank === rank && best.area >= area))) return;
    let hit = null;
    try { hit = (el.getRootNode() || doc).elementFromPoint(x, y); } catch (e) {}
    // Over a player, whatever lies on top (its poster, its overlay) takes the click.
    if (!hit || (rank === 2 && !(hit === el || el.contains(hit) || hit.contains(el)))) return;
    for (let n = hit; n; n = n.parentElement) {
      if (n.matches('a[href], area[href], form, input, select, textarea')) return;
    }
    best = {rank, area, x: x + dx, y: y + dy};
  };
  const visit = (root, doc, dx, dy, depth) => {
    if (!root || depth > 8) return;
    let all;
    try { all = root.querySelectorAll('*'); } catch (e) { return; }
    for (const el of all) {
      if (--budget < 0) return;
      const tag = el.tagName;
      if (tag === 'VIDEO' || tag === 'AUDIO') {
        consider(el, doc, dx, dy, 1);
      } else {
        const names = [el.getAttribute('role'), el.getAttribute('aria-label'),
                       el.getAttribute('title'), el.getAttribute('class'), el.id];
        if (names.some((n) => n && named.test(n))) consider(el, doc, dx, dy, 2);
      }
      if (el.shadowRoot) visit(el.shadowRoot, doc, dx, dy, depth + 1);
      if (tag === 'IFRAME' || tag === 'FRAME') {
        let inner = null;
        try { inner = el.contentDocument; } catch (e) {}
        if (inner) {
          const r = el.getBoundingClientRect();
          visit(inner, inner, dx + r.left + el.clientLeft, dy + r.top + el.clientTop, depth + 1);
        }
      }
    }
  };
  visit(document, document, 0, 0, 0);
  return best && {x: best.x, y: best.y};
})())js";

}  // namespace

const char* const kClickTargetExpression = kClickTarget;

std::string ProbeExpression(const std::set<std::string>& ads) {
  const nlohmann::json list(ads);
  return std::string(kProbe) + "(" +
         list.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ", " +
         std::to_string(kMaxAnswerBytes) + ", " + std::to_string(kMaxPlayersProbed) + ")";
}

}  // namespace tolvane::resolver::render
