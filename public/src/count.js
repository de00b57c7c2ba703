// count.goatcounter.js: counts one page view with a GoatCounter-compatible
// counting service. The endpoint comes from the script element's
// data-goatcounter attribute; the path counted is window.goatcounter.path
// (a text, or a function of the default path) when the site script set it.
// Nothing is counted for local addresses (unless allow_local is set), pages
// being prerendered, or when the endpoint is missing; automated browsers are
// reported as such ("b") for the service to discard.
"use strict";

(function () {
  const script = document.currentScript;
  const endpoint = script && script.dataset.goatcounter;
  const settings = window.goatcounter || {};

  function isLocal() {
    const h = location.hostname;
    return h === "localhost" || h === "" || h === "[::1]" || /^127\./.test(h) || /\.localhost$/.test(h);
  }

  function pathOf() {
    const plain = location.pathname + location.search;
    if (typeof settings.path === "function") return settings.path(plain);
    if (typeof settings.path === "string" && settings.path !== "") return settings.path;
    return plain;
  }

  function referrer() {
    const r = document.referrer;
    if (!r) return "";
    try {
      return new URL(r).host === location.host ? "" : r;
    } catch (_) {
      return "";
    }
  }

  function count() {
    if (!endpoint || !/^https:\/\//.test(endpoint)) return;
    if ((isLocal() && !settings.allow_local) || settings.no_onload) return;
    const q = new URLSearchParams({
      p: pathOf(),
      r: referrer(),
      t: document.title,
      s: String(window.screen ? window.screen.width : 0),
      b: navigator.webdriver ? "1" : "0",
      rnd: Math.random().toString(36).slice(2),
    });
    const url = endpoint + "?" + q.toString();
    if (navigator.sendBeacon && navigator.sendBeacon(url)) return;
    const img = new Image();
    img.src = url;
  }

  window.goatcounter = Object.assign(settings, { count });
  if (document.visibilityState === "prerender") {
    document.addEventListener("visibilitychange", function once() {
      if (document.visibilityState !== "visible") return;
      document.removeEventListener("visibilitychange", once);
      count();
    });
  } else {
    count();
  }
})();
