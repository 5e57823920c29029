// Web pages against the control API, in a real Chromium.
//
//   node gate_e2e.mjs --control http://127.0.0.1:18735 --token TOKEN \
//        --page http://127.0.0.1:18080 --page http://10.173.45.2:18081 \
//        [--chromium /usr/bin/chromium]
//
// Runs in the lab's client namespace, beside the relay. Each --page is an
// address this script serves an attack page on. From each page, against both
// "/health" and "/domains": an image, a no-cors fetch, an iframe and a
// top-level navigation (location.href), every one of them a request that a
// browser sends without an Origin. Then the test extension, which has host
// permission for the API, reads "/health?extension-version=1", runs a tunnel
// probe on "/health" and lists "/domains" with the bearer token.
//
// Prints one JSON object on standard output: every request to the control
// port that the browser reported, with the status it got and the headers
// Chromium sent ("pageRequests"; the pages' requests carry "?via=<kind>-<page>",
// the extension's own may show up too), and the extension's answers
// ("extension"). The
// caller judges them; this script only fails when it cannot run at all.
import { chromium } from "playwright-core";
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const out = { pages: [], chromium: "/usr/bin/chromium" };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${key} needs a value`);
    if (key === "--control") out.control = value;
    else if (key === "--token") out.token = value;
    else if (key === "--page") out.pages.push(value);
    else if (key === "--chromium") out.chromium = value;
    else throw new Error(`unknown argument ${key}`);
  }
  if (!out.control || !out.token || out.pages.length === 0) {
    throw new Error("usage: gate_e2e.mjs --control URL --token TOKEN --page URL...");
  }
  return out;
}

const KINDS = ["img", "nocors", "iframe", "navigate"];
const PATHS = ["/health", "/domains"];

// The attack page: the subresources load with it; the navigation is started
// by the page's own script once the test asks for it.
function attackPage(control, source) {
  const url = (path, kind) => `${control}${path}?via=${kind}-${source}`;
  const parts = [];
  for (const path of PATHS) {
    parts.push(`<img src="${url(path, "img")}">`);
    parts.push(`<iframe src="${url(path, "iframe")}"></iframe>`);
  }
  const fetches = PATHS.map((p) => `fetch(${JSON.stringify(url(p, "nocors"))}, {mode: "no-cors"}).catch(() => {});`);
  return `<!doctype html><html><body>${parts.join("\n")}
<script>${fetches.join("\n")}</script></body></html>`;
}

function serve(base, control) {
  const { hostname, port } = new URL(base);
  const server = createServer((req, res) => {
    const source = hostname === "127.0.0.1" ? "loopback" : "private";
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(req.url === "/attack.html" ? attackPage(control, source) : "<!doctype html><title>blank</title>");
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(Number(port), hostname, () => resolve(server));
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const servers = await Promise.all(args.pages.map((p) => serve(p, args.control)));
  const profile = mkdtempSync(join(tmpdir(), "zel-gate-chromium-"));
  const extension = join(here, "gate_extension");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: args.chromium,
    headless: true,
    ignoreDefaultArgs: ["--disable-extensions"],
    args: [
      "--no-first-run",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
    ],
  });
  const report = { pageRequests: [], extension: {} };
  const pending = [];
  try {
    context.on("response", (response) => {
      const request = response.request();
      if (!request.url().startsWith(args.control)) return;
      pending.push(
        request.allHeaders().then((headers) => {
          report.pageRequests.push({
            url: request.url(),
            status: response.status(),
            origin: headers["origin"] ?? null,
            secFetchSite: headers["sec-fetch-site"] ?? null,
            secFetchMode: headers["sec-fetch-mode"] ?? null,
            secFetchDest: headers["sec-fetch-dest"] ?? null,
          });
        }),
      );
    });

    for (const base of args.pages) {
      const page = await context.newPage();
      await page.goto(`${base}/attack.html`, { waitUntil: "load" });
      // The no-cors fetches settle on their own; give them a moment.
      await page.waitForTimeout(500);
      const source = new URL(base).hostname === "127.0.0.1" ? "loopback" : "private";
      await page.close();
      for (const path of PATHS) {
        const target = `${args.control}${path}?via=navigate-${source}`;
        const tab = await context.newPage();
        await tab.goto(`${base}/blank.html`, { waitUntil: "load" });
        // Started by the page, not by the browser: a renderer navigation.
        const arrived = tab.waitForResponse((r) => r.url() === target, { timeout: 10000 });
        await tab.evaluate((t) => {
          window.location.href = t;
        }, target);
        await arrived;
        await tab.close();
      }
    }
    await Promise.all(pending);

    let [worker] = context.serviceWorkers();
    if (!worker) worker = await context.waitForEvent("serviceworker", { timeout: 15000 });
    report.extension = await worker.evaluate(
      async ({ control, token }) => {
        const call = async (path, headers) => {
          const r = await fetch(control + path, { headers });
          return { status: r.status, body: await r.text() };
        };
        return {
          version: await call("/health?extension-version=1", {}),
          probe: await call("/health", {}),
          domains: await call("/domains", { Authorization: `Bearer ${token}` }),
        };
      },
      { control: args.control, token: args.token },
    );
  } finally {
    await context.close();
    for (const s of servers) s.close();
    rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(report) + "\n");
}

main().catch((err) => {
  process.stderr.write(`gate_e2e: ${err.stack || err}\n`);
  process.exit(2);
});
