// signout_browser.mjs: signed in by the session cookie the test made, opens
// the repository "trap", whose README shows "/-/logout" as an image, then
// follows a link to "/-/logout" on a page of another site, then the site's
// own sign-out link in the settings page's header; signed in again by the
// second session, types the sign-out address. After each step asks whether
// the settings page is still shown, which only a signed-in user sees
// (anyone else is sent to "/-/login").
//
//   node site/test/signout_browser.mjs http://127.0.0.1:PORT SESSION-ID-VALUE SECOND-SESSION-ID-VALUE
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base, session, secondSession] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

// A page of another site (another host name, which the browser never
// resolves: the page is answered here) that links to the sign-out address.
const elsewhere = `http://elsewhere.localhost:${new URL(base).port}/links`;

const browser = await launchChromium();
const context = await browser.newContext();
// Nothing leaves the machine.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
// Registered later, so it is asked first.
await context.route(elsewhere, (route) =>
  route.fulfill({ contentType: "text/html",
                  body: `<!doctype html><title>elsewhere</title><a id="out" href="${base}/-/logout">sign out</a>` }));
// As the server issues it: SameSite=Lax, which a link from another site
// carries along.
const signIn = (value) => context.addCookies([{ name: "SessionID", value, url: base, sameSite: "Lax" }]);
await signIn(session);
const page = await context.newPage();
// A bound against a hang only: a loaded two-core runner can take many
// seconds to render a page, and no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const report = {};
// Where the settings page's address leads with the cookies the browser
// keeps so far: itself for a signed-in user, "/-/login" for anyone else
// (asked with the context's own cookies, and not followed: the sign-in
// start would send the browser on to the provider).
const settingsLandsAt = async () => {
  const r = await context.request.get(base + "/-/settings", { maxRedirects: 0 });
  return r.status() === 200 ? "/-/settings" : r.headers().location || String(r.status());
};
// The answer to the next request for "/-/logout", and whether the browser
// sent the session's cookie along (so that the fault had its chance).
const nextSignOut = async () => {
  const r = await page.waitForResponse((r) => new URL(r.url()).pathname === "/-/logout");
  const sent = await r.request().allHeaders();
  return { status: r.status(), cookie: /SessionID=/.test(sent.cookie || "") };
};
// Awaited only after the step that makes the request: a step that fails
// first leaves it settled rather than thrown past the report.
const watchSignOut = () => {
  const next = nextSignOut();
  next.catch(() => {});
  return next;
};
try {
  report.before = await settingsLandsAt();
  // The image's answer, whichever it is; the page's "load" waits for it.
  const image = page.waitForResponse((r) => new URL(r.url()).pathname === "/-/logout");
  await page.goto(base + "/trap/", { waitUntil: "load" });
  report.imageAsked = (await image).status();
  report.afterReadme = await settingsLandsAt();

  await page.goto(elsewhere, { waitUntil: "load" });
  const fromElsewhere = watchSignOut();
  await page.click("#out");
  report.linkElsewhere = await fromElsewhere;
  report.afterLinkElsewhere = await settingsLandsAt();

  // The settings page's own header holds the link; following it lands on
  // the home page.
  await page.goto(base + "/-/settings", { waitUntil: "load" });
  const ownLink = watchSignOut();
  await Promise.all([page.waitForURL(base + "/", { waitUntil: "load" }), page.click('a[href="/-/logout"]')]);
  report.ownLink = await ownLink;
  report.afterOwnLink = await settingsLandsAt();

  await signIn(secondSession);
  report.signedInAgain = await settingsLandsAt();
  const typed = watchSignOut();
  await page.goto(base + "/-/logout", { waitUntil: "load" });
  report.typed = await typed;
  report.afterTyped = await settingsLandsAt();
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
