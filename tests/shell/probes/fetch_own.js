// Fetches a file of the page's own origin and reports what the shell served.
const { path } = JSON.parse(input);
const response = await fetch(path);
const body = await response.arrayBuffer();
return JSON.stringify({
  status: response.status,
  contentType: response.headers.get('content-type'),
  contentSecurityPolicy: response.headers.get('content-security-policy'),
  length: body.byteLength,
});
