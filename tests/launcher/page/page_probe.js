// What the page tests read of the page: boxes, colours and the focused control, as JSON-able
// values. Runs before the page's own script and touches nothing of it.
(function () {
  "use strict";
  if (window.top !== window) return;
  const $ = (id) => document.getElementById(id);

  // How a failure names an element: its id, else its tag and text.
  function nameOf(el) {
    if (!el || el === document.body) return "(body)";
    if (el.id) return "#" + el.id;
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return el.tagName.toLowerCase() + (el.className ? "." + String(el.className).split(" ").join(".") : "") +
      (text ? ' "' + text + '"' : "");
  }

  function box(el) {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  }

  // The colour an element of that tag and class would have in the same place.
  function colourLike(el, className) {
    const twin = document.createElement(el.tagName);
    twin.className = className;
    twin.textContent = "x";
    el.parentNode.insertBefore(twin, el);
    const colour = getComputedStyle(twin).color;
    twin.remove();
    return colour;
  }

  window.probe = {
    nameOf,
    box,
    // Centre of an element, brought into view first, for a real click.
    centre(selector) {
      const el = document.querySelector(selector);
      if (!el) return null;
      el.scrollIntoView({ block: "nearest", inline: "nearest" });
      const b = box(el);
      return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
    },
    // A message's colour beside the colours its kinds have there.
    colours(id, neutralClass, faultClass) {
      const el = $(id);
      return { text: el.textContent, className: el.className, colour: getComputedStyle(el).color,
               neutral: colourLike(el, neutralClass), fault: colourLike(el, faultClass) };
    },
    // What keeps part of an element's text from being seen, or "" when all of it can be: its
    // laid-out lines lie inside every box that clips them, up and down to a pane that scrolls
    // (the player scrolls there) and across to the window, nothing scrolling sideways.
    cut(id) {
      const el = $(id);
      if (!el) return "no element #" + id;
      if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true })) return "#" + id + " is not shown";
      const range = document.createRange();
      range.selectNodeContents(el);
      const lines = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (!lines.length) return "#" + id + " shows no text";
      const outside = (r, left, top, right, bottom, across, down) =>
        (across && (r.left < left - 0.5 || r.right > right + 0.5)) || (down && (r.top < top - 0.5 || r.bottom > bottom + 0.5));
      for (const r of lines) if (outside(r, 0, 0, innerWidth, 0, true, false)) return "the window's width";
      let down = true;
      for (let up = el; up && up !== document.documentElement && up !== document.body; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX === "visible" && style.overflowY === "visible") continue;
        const b = up.getBoundingClientRect();
        const left = b.left + up.clientLeft, top = b.top + up.clientTop;
        const scrollsDown = /auto|scroll/.test(style.overflowY);
        for (const r of lines)
          if (outside(r, left, top, left + up.clientWidth, top + up.clientHeight, true, down && !scrollsDown))
            return nameOf(up) + " (" + style.overflowX + " " + style.overflowY + ")";
        if (scrollsDown) down = false;
      }
      return "";
    },
    // The page's selection: its kind ("None", "Caret" or "Range") and what it holds.
    selection() {
      const s = getSelection();
      const node = s.anchorNode;
      return { type: s.type, text: s.toString(), at: node ? nameOf(node.nodeType === 1 ? node : node.parentElement) : "" };
    },
    // The focused element as the player sees it.
    focused() {
      const el = document.activeElement;
      const out = { name: nameOf(el), body: !el || el === document.body };
      if (out.body) return out;
      // Where the browser's own scrolling to the focus left it.
      const b = box(el);
      const style = getComputedStyle(el);
      out.box = [b.left, b.top, b.width, b.height].map(Math.round).join(",");
      out.shown = b.width > 0 && b.height > 0 &&
        el.checkVisibility({ visibilityProperty: true, opacityProperty: true });
      out.inView = b.left >= 0 && b.top >= 0 && b.right <= innerWidth && b.bottom <= innerHeight;
      out.focusVisible = el.matches(":focus-visible");
      out.outline = style.outlineStyle + " " + style.outlineWidth;
      out.ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
      // The ring is cut where a pane that clips its content ends.
      const reach = parseFloat(style.outlineWidth) + Math.max(0, parseFloat(style.outlineOffset) || 0);
      out.clippedBy = "";
      for (let up = el.parentElement; up && up !== document.documentElement; up = up.parentElement) {
        if (getComputedStyle(up).overflow === "visible") continue;
        const r = up.getBoundingClientRect();
        const left = r.left + up.clientLeft, top = r.top + up.clientTop;
        if (b.left - reach < left || b.top - reach < top || b.right + reach > left + up.clientWidth ||
            b.bottom + reach > top + up.clientHeight) {
          out.clippedBy = nameOf(up);
          break;
        }
      }
      return out;
    },
  };
})();
