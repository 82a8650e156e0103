// Reads, and when `value` is given first writes, one local-storage item.
const { key, value } = JSON.parse(input);
if (value !== undefined) localStorage.setItem(key, value);
return JSON.stringify(localStorage.getItem(key));
