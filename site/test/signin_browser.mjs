// signin_browser.mjs: signs in through the test identity provider in
// headless Chromium, following every redirect as a browser does (the
// provider trusted through ignoreHTTPSErrors), and reports what the browser
// kept and what the server says of the next request.
//
//   node site/test/signin_browser.mjs http://127.0.0.1:PORT
//
// Prints one line of JSON; exits non-zero when the browser could not run.
import { launchChromium, runGuardMs, stepGuardMs } from "../../testlib/chromium.mjs";

const [base] = process.argv.slice(2);

setTimeout(() => {
  console.error("FAIL: the browser run took too long");
  process.exit(3);
}, runGuardMs).unref();

const browser = await launchChromium();
const context = await browser.newContext({ ignoreHTTPSErrors: true });
// Nothing leaves the machine: the server and the provider are both here.
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
const page = await context.newPage();
// A bound against a hang only: a loaded two-core runner can take many
// seconds to render a page, and no result here depends on speed.
page.setDefaultTimeout(stepGuardMs);
const hops = [];
const report = {};
page.on("response", (r) => hops.push(`${r.status()} ${r.url()}`));
try {
  await page.goto(base + "/-/login", { waitUntil: "load" });
  report.landed = page.url();
  report.hops = hops;
  // All of them: a URL filter would leave out the Secure cookies of a plain
  // http address, which Chromium keeps and sends for 127.0.0.1.
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === "SessionID");
  report.session = session ? { value: session.value, httpOnly: session.httpOnly, secure: session.secure,
                               sameSite: session.sameSite, path: session.path } : null;
  report.state = cookies.some((c) => c.name === "SignInState");
  // The browser's next page, with the cookies it kept.
  const next = await page.goto(base + "/nothing", { waitUntil: "load" });
  report.xsess = next.headers()["x-sess"] || null;
  report.signedIn = (await next.text()).includes(">logout</a>");
} catch (err) {
  report.error = err.message;
}
console.log(JSON.stringify(report));
await browser.close();
process.exit(0);
