// A stand-in for the speech-detection workers (korvel-vad.mjs, korvel-wake.mjs), run by Node
// exactly as the program runs them:
//   node speech_worker.mjs --worker MODEL [SMART_TURN]
// MODEL is a file (voice activity) or a folder holding "scenario.json" (wake word); its JSON text
// says how this worker behaves:
//   hello   the first line written (default {"ready":true,"ok":true}); null: none at all
//   reply   "echo"      (default) a well-formed reply echoing the request's ids
//           "silent"    reads requests and never answers
//           "raw"       writes `raw` as it stands (no "\n" added) for each request
//           "size"      a reply of exactly `size` bytes with its "\n" (padded in "pad")
//           "wrong_ids" a well-formed reply for the next audio_seq
//           "exit"      exits without a word at the first request
//   detect      (wake word) the audio_seq values whose reply says the wake word was heard
//   exit_after  answers this many requests as above, then exits without a word
// Every request line read is appended to MODEL.log (or MODEL/requests.log), one per line.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const model = process.argv[process.argv.indexOf('--worker') + 1];
const folder = fs.statSync(model).isDirectory();
const scenario = JSON.parse(fs.readFileSync(folder ? path.join(model, 'scenario.json') : model, 'utf8') || '{}');
const log = folder ? path.join(model, 'requests.log') : model + '.log';
fs.writeFileSync(log + '.args', JSON.stringify(process.argv.slice(1)));

const hello = 'hello' in scenario ? scenario.hello : '{"ready":true,"ok":true}';
if (hello !== null) process.stdout.write(hello + '\n');

const lines = readline.createInterface({ input: process.stdin });
let answered = 0;
lines.on('line', (line) => {
  fs.appendFileSync(log, line + '\n');
  if (scenario.exit_after !== undefined && answered++ >= scenario.exit_after) process.exit(4);
  const request = JSON.parse(line);
  const reply = { capture_id: request.capture_id, segment_id: request.segment_id, audio_seq: request.audio_seq, ok: true };
  if (folder) reply.wake_detected = (scenario.detect ?? []).includes(request.audio_seq);
  else Object.assign(reply, { speech_probability: 0.75, audio_duration_ms: 10 });
  switch (scenario.reply ?? 'echo') {
    case 'silent':
      return;
    case 'exit':
      process.exit(3);
    case 'raw':
      process.stdout.write(scenario.raw);
      return;
    case 'wrong_ids':
      reply.audio_seq = request.audio_seq + 1;
      break;
    case 'size': {
      reply.pad = '';
      const bare = JSON.stringify(reply).length + 1;
      reply.pad = 'x'.repeat(scenario.size - bare);
      break;
    }
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
lines.on('close', () => process.exit(0));
