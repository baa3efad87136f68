-- The demo database that scripts/run-demo.sh serves and the package installs.
CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, balance REAL, joined TEXT);
INSERT INTO customer VALUES
  (1, 'Smith & Sons', 'Leeds', 1250.5, '2019-03-01'),
  (2, 'Okafor Trading', 'Lagos', 0, '2020-11-15'),
  (3, 'Lindqvist AB', 'Uppsala', 98000, '2021-06-30'),
  (4, 'Tanaka Shoji', NULL, 1000000, '2023-01-09');
