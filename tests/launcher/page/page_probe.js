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
