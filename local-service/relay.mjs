// The multiplayer and SFU sockets of the service live in a relay program of
// ours (quillmoor-local-relay, C++), which runs the same code as the tests'
// stand-ins of them. The service starts it, hands it a key on its standard
// input (the relay answers nobody who does not present it), forwards the
// program's token requests for the studio and its websocket upgrades to it,
// and stops it by closing that input.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { connect as tlsConnect } from "node:tls";

const kKeyHeader = "X-Quillmoor-Relay-Key";
const kStartMs = 30_000;
const kMaxAnswerBytes = 64 * 1024;

// Resolves once the relay listens: { port, ca, key, child }. With
// `studioFile` the relay keeps its studio there and takes it up at start.
export function startRelay(executable, { studioFile } = {}) {
  const key = randomBytes(32).toString("hex");
  const args = studioFile ? ["--studio-file", studioFile] : [];
  const child = spawn(executable, args, { stdio: ["pipe", "pipe", "inherit"] });
  child.stdin.on("error", () => undefined);
  child.stdin.write(`${key}\n`);
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => fail(new Error(`the relay did not start within ${kStartMs} ms`)), kStartMs);
    const fail = (error) => {
      clearTimeout(timer);
      child.kill("SIGKILL");
      reject(error);
    };
    child.once("error", (error) => fail(new Error(`cannot start the relay ${executable}: ${error.message}`)));
    child.once("exit", (code, signal) => fail(new Error(`the relay ended (${code ?? signal}) before it listened`)));
    child.stdout.on("data", function ready(chunk) {
      output += chunk;
      const end = output.indexOf("\n");
      if (end < 0) return;
      child.stdout.off("data", ready);
      child.removeAllListeners("exit");
      clearTimeout(timer);
      try {
        const { port, caFile } = JSON.parse(output.slice(0, end));
        resolve({ port, ca: readFileSync(caFile), key, child, answers: answerLines(child, output.slice(end + 1)) });
      } catch (error) {
        fail(new Error(`the relay said something else than its port: ${output.slice(0, end)}`));
      }
    });
  });
}

// The relay's answers to the front's requests, one a line, each handed to the
// oldest request still waiting; an ended relay fails those that wait.
function answerLines(child, rest) {
  const waiting = [];
  let pending = rest;
  child.stdout.on("data", (chunk) => {
    pending += chunk;
    for (let end = pending.indexOf("\n"); end >= 0; end = pending.indexOf("\n")) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      waiting.shift()?.(line);
    }
  });
  child.once("exit", () => {
    for (const told of waiting.splice(0)) told(null);
  });
  return waiting;
}

// Hands the relay a test control's request (see its main.cpp); resolves
// with its answer, an object.
export function relayRequest(relay, body) {
  return new Promise((resolve, reject) => {
    relay.answers.push((line) => {
      if (line === null) return reject(new Error("the relay ended before it answered"));
      try {
        const answer = JSON.parse(line);
        if (answer.error) reject(new Error(answer.error));
        else resolve(answer);
      } catch {
        reject(new Error(`the relay answered something else than an object: ${line.slice(0, 200)}`));
      }
    });
    relay.child.stdin.write(`${JSON.stringify(body)}\n`);
  });
}

// Forwards a token request; resolves with the relay's answer (an object).
export function relayTokenRequest(relay, body) {
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const request = httpsRequest(
      {
        host: "127.0.0.1",
        port: relay.port,
        ca: relay.ca,
        method: "POST",
        path: "/api/ws_token",
        headers: {
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(text),
          [kKeyHeader]: relay.key,
        },
      },
      (response) => {
        const chunks = [];
        let size = 0;
        response.on("data", (chunk) => {
          size += chunk.length;
          if (size > kMaxAnswerBytes) return response.destroy(new Error("answer too large"));
          chunks.push(chunk);
        });
        response.on("error", reject);
        response.on("end", () => {
          if (response.statusCode !== 200) return reject(new Error(`the relay answered ${response.statusCode}`));
          try {
            resolve(JSON.parse(Buffer.concat(chunks).toString("utf8")));
          } catch (error) {
            reject(error);
          }
        });
      },
    );
    request.on("error", reject);
    request.end(text);
  });
}

// Hands a websocket upgrade (and the bytes after it) to the relay, then
// copies both ways until either side ends.
export function relayUpgrade(relay, request, socket, head) {
  const upstream = tlsConnect({ host: "127.0.0.1", port: relay.port, ca: relay.ca });
  const end = () => {
    upstream.destroy();
    socket.destroy();
  };
  upstream.on("error", end);
  socket.on("error", end);
  upstream.on("close", end);
  socket.on("close", end);
  upstream.once("secureConnect", () => {
    const lines = [`${request.method} ${request.url} HTTP/1.1`];
    for (let i = 0; i < request.rawHeaders.length; i += 2) {
      // A key a client sends is never passed on as the service's own.
      if (request.rawHeaders[i].toLowerCase() === kKeyHeader.toLowerCase()) continue;
      lines.push(`${request.rawHeaders[i]}: ${request.rawHeaders[i + 1]}`);
    }
    lines.push(`${kKeyHeader}: ${relay.key}`, "", "");
    upstream.write(lines.join("\r\n"));
    if (head?.length) upstream.write(head);
    upstream.pipe(socket);
    socket.pipe(upstream);
  });
}
