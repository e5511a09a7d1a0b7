// A stand-in for the dictation worker (korvel-dictation.mjs), run by Node as the program runs it:
//   node dictation_worker.mjs --worker MODEL_ID MODEL_FOLDER
// MODEL_FOLDER/scenario.json says how "transcribe" is answered:
//   transcribe  "text"       (default) {"ok":true,"text":TEXT}
//               "unreadable" a line that is not JSON, then the real reply
//               "silent"     nothing
//               "exit"       exits at once
//               "long"       a line of `size` bytes (not counting its "\n")
//   text        the transcript (default "hello there")
//   language    the language the transcript reports as detected (default none)
//   segments    the transcript's speech segments, as [text, start_ms, end_ms] triples
// The byte size of each WAV file it is asked to transcribe is appended to MODEL_FOLDER/wav-sizes.log.
// "warm" is answered {"ok":true}; a stream gets one "partial" per "stream-audio" and a "final"
// at "stream-end" (or a failure line when the scenario's "stream_fails" is set). Every request
// line is appended to MODEL_FOLDER/requests.log; the arguments and working folder go to
// MODEL_FOLDER/start.json.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const at = process.argv.indexOf('--worker');
const folder = process.argv[at + 2];
const scenarioFile = path.join(folder, 'scenario.json');
const scenario = fs.existsSync(scenarioFile) ? JSON.parse(fs.readFileSync(scenarioFile, 'utf8')) : {};
fs.writeFileSync(path.join(folder, 'start.json'), JSON.stringify({ args: process.argv.slice(1), cwd: process.cwd() }));
const say = (value) => process.stdout.write((typeof value === 'string' ? value : JSON.stringify(value)) + '\n');
const heard = new Map();

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  fs.appendFileSync(path.join(folder, 'requests.log'), line + '\n');
  const request = JSON.parse(line);
  switch (request.kind) {
    case 'warm':
      return say({ ok: true });
    case 'transcribe':
      if (fs.existsSync(request.inputPath)) fs.appendFileSync(path.join(folder, 'wav-sizes.log'), `${fs.statSync(request.inputPath).size}\n`);
      switch (scenario.transcribe ?? 'text') {
        case 'silent':
          return;
        case 'exit':
          process.exit(2);
        case 'unreadable':
          say('loading model...');
          return say({ ok: true, text: scenario.text ?? 'hello there' });
        case 'long':
          return say('x'.repeat(scenario.size));
        default:
          return say({ ok: true, text: scenario.text ?? 'hello there', ...(scenario.language ? { language: scenario.language } : {}),
                       ...(scenario.segments ? { speech_segments: scenario.segments.map(([text, start_ms, end_ms]) => ({ text, start_ms, end_ms })) } : {}) });
      }
    case 'stream-start':
      heard.set(request.stream, 0);
      return;
    case 'stream-audio':
      heard.set(request.stream, heard.get(request.stream) + 1);
      return say({ stream: request.stream, type: 'partial', text: `heard ${heard.get(request.stream)}` });
    case 'stream-end':
      if (scenario.stream_fails) return say({ stream: request.stream, type: 'error', error: 'no speech model' });
      return say({ stream: request.stream, type: 'final', ok: true, text: `stream ${request.stream} done` });
    case 'stream-cancel':
      heard.delete(request.stream);
      return;
  }
});
