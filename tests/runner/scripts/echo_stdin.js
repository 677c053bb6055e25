// Echoes standard input as one JSON string once it ends.
let text = '';
process.stdin.on('data', (chunk) => { text += chunk.toString(); });
process.stdin.on('end', () => console.log(JSON.stringify(text)));
