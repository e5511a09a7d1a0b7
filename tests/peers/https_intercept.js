"use strict";
// An HTTPS proxy that answers for a remote model service from the loopback model endpoint: it
// takes each CONNECT, speaks TLS to the client with the certificate it is given (signed by a test
// authority the client is told to trust), and forwards the decrypted requests to 127.0.0.1:PORT
// unchanged. WebSocket upgrades are answered 404, so a client falls back to plain HTTPS.
//   node https_intercept.js CERT_FILE KEY_FILE PORT    prints "listening PROXY_PORT", then serves
//   until its standard input ends.

const fs = require("node:fs");
const http = require("node:http");
const tls = require("node:tls");

const [certFile, keyFile, targetPort] = process.argv.slice(2);
const secure = tls.createSecureContext({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });

const inner = http.createServer((req, res) => {
  const forward = http.request(
    { host: "127.0.0.1", port: Number(targetPort), method: req.method, path: req.url, headers: req.headers },
    (answer) => {
      res.writeHead(answer.statusCode || 502, answer.headers);
      answer.pipe(res);
    },
  );
  forward.on("error", () => {
    res.writeHead(502);
    res.end();
  });
  req.pipe(forward);
});
inner.on("upgrade", (_req, socket) => {
  socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
});

const proxy = http.createServer((_req, res) => {
  res.writeHead(405);
  res.end();
});
proxy.on("connect", (_req, client, head) => {
  client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
  if (head && head.length) client.unshift(head);
  const secured = new tls.TLSSocket(client, { isServer: true, secureContext: secure, ALPNProtocols: ["http/1.1"] });
  secured.on("error", () => secured.destroy());
  inner.emit("connection", secured);
});
proxy.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${proxy.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
