-- Statements of the SQL dialect as users write them: a small shop with staff, stock and
-- invoicing. Each statement must parse; the suite also reads each one's canonical form back.

/* ---- Schema ---- */

CREATE TABLE customers (
  id AUTOINC,
  name STRING(60) NOT NULL,
  email STRING(120),
  phone STRING(30),
  city STRING(40),
  country STRING(2) NOT NULL,
  created DATETIME,
  credit_limit CURRENCY,
  active LOGICAL,
  notes MEMO,
  PRIMARY KEY (id)
);

CREATE TABLE products (
  id AUTOINC,
  sku STRING(20) NOT NULL,
  name STRING(80) NOT NULL,
  category STRING(30),
  price CURRENCY NOT NULL,
  stock INTEGER,
  weight FLOAT,
  picture GRAPHIC,
  PRIMARY KEY (id),
  BLOBCOMPRESSIONLEVEL DEFAULT
);

CREATE TABLE orders (
  id AUTOINC,
  customer_id INTEGER NOT NULL,
  ordered DATE NOT NULL,
  shipped DATE,
  status STRING(12),
  total CURRENCY,
  PRIMARY KEY (id),
  LASTAUTOINC 10000
);

CREATE TABLE order_lines (
  order_id INTEGER NOT NULL,
  line_no SMALLINT NOT NULL,
  product_id INTEGER NOT NULL,
  qty INTEGER NOT NULL,
  price CURRENCY,
  discount FLOAT,
  PRIMARY KEY (order_id, line_no)
);

CREATE TABLE departments (id INTEGER NOT NULL, title STRING(40), budget CURRENCY, PRIMARY KEY (id));

CREATE TABLE employees (
  id INTEGER PRIMARY KEY,
  first_name STRING(30),
  last_name STRING(40) NOT NULL,
  dept_id INTEGER,
  manager_id INTEGER,
  salary CURRENCY,
  hired DATE,
  birth DATE,
  photo BLOB,
  BLOBBLOCKSIZE 4096,
  BLOBCOMPRESSIONLEVEL MAX
);

CREATE TABLE suppliers (id AUTOINC, company STRING(80) NOT NULL, contact WIDESTRING(60), country STRING(2));
CREATE TABLE supplies (supplier_id INTEGER, product_id INTEGER, cost CURRENCY, lead_days WORD);
CREATE TABLE invoices (id AUTOINC, order_id INTEGER, issued DATETIME, due DATE, amount CURRENCY, paid LOGICAL, PASSWORD 'ledger-2024');
CREATE TABLE payments (id AUTOINC, invoice_id INTEGER, received DATETIME, amount BCD, method STRING(10));
CREATE TABLE stock_moves (id AUTOINC, product_id INTEGER, moved DATETIME, delta INTEGER, reason STRING(20), NOAUTOINDEXES);
CREATE TABLE audit_log (id AUTOINC, happened DATETIME, who STRING(30), what FMTMEMO, raw BYTES(16));
CREATE TABLE MEMORY scratch (k INTEGER, v STRING(100));
CREATE TABLE [order archive] (id INTEGER, ordered DATE, total CURRENCY, [year] SMALLINT);
CREATE TABLE counters (counter_name VARCHAR(20) NOT NULL, n LARGEINT, PRIMARY KEY (counter_name));
CREATE TABLE settings (setting CHAR(30) NOT NULL, flag BOOLEAN, big LARGEINT, at_time TIME);

CREATE UNIQUE INDEX by_sku ON products (sku);
CREATE INDEX by_category ON products (category, name NOCASE);
CREATE INDEX by_customer ON orders (customer_id, ordered DESC);
CREATE INDEX by_status ON orders (status);
CREATE UNIQUE INDEX by_email ON customers (email NOCASE);
CREATE INDEX by_name ON customers (name NOCASE, city);
CREATE INDEX by_product ON order_lines (product_id);
CREATE INDEX by_dept ON employees (dept_id, last_name, first_name);
CREATE INDEX by_due ON invoices (due, PASSWORD 'ledger-2024');
CREATE INDEX by_moved ON stock_moves (product_id, moved DESC);
CREATE INDEX by_key ON MEMORY scratch (k);

ALTER TABLE customers ADD (vat_number STRING(20), segment STRING(10));
ALTER TABLE customers MODIFY (phone STRING(40), country NOT NULL);
ALTER TABLE customers DROP (segment);
ALTER TABLE products ADD (discontinued LOGICAL NULL);
ALTER TABLE invoices MODIFY (amount CURRENCY NOT NULL, PASSWORD 'ledger-2024', NEW PASSWORD 'ledger-2025');
ALTER TABLE employees MODIFY (salary NULL);
ALTER TABLE stock_moves ADD (note STRING(80), LASTAUTOINC 500);
ALTER TABLE MEMORY scratch ADD (extra FLOAT);
ALTER TABLE audit_log DROP (raw);
ALTER TABLE settings ADD (flag2 LOGICAL, PRIMARY KEY (setting));

/* ---- Data ---- */

INSERT INTO departments VALUES (1, 'Sales', 250000);
INSERT INTO departments VALUES (2, 'Warehouse', 120000);
INSERT INTO departments VALUES (3, 'Accounting', 90000.50);
INSERT INTO departments (id, title) VALUES (4, 'IT');
INSERT INTO customers (name, email, city, country, created, active) VALUES ('Acme Ltd', 'orders@acme.example', 'Leeds', 'GB', '2024-01-15 09:30:00', TRUE);
INSERT INTO customers (name, email, city, country, created, active) VALUES ('Müller & Söhne', 'info@mueller.example', 'Köln', 'DE', SYSDATE, TRUE);
INSERT INTO customers (name, city, country, active) VALUES ('O''Brien Bakery', 'Cork', 'IE', FALSE);
INSERT INTO customers (name, country, credit_limit) VALUES ('Nordic Tools AB', 'SE', 15000);
INSERT INTO customers (name, country, notes) VALUES ('Casa Verde', 'ES', 'Prefers delivery before noon; call ahead.');
INSERT INTO products (sku, name, category, price, stock, weight) VALUES ('HAM-001', 'Claw hammer', 'tools', 12.90, 140, 0.65);
INSERT INTO products (sku, name, category, price, stock, weight) VALUES ('SAW-010', 'Hand saw 500 mm', 'tools', 24.50, 35, 0.9);
INSERT INTO products (sku, name, category, price, stock) VALUES ('NAIL-40', 'Nails 40 mm, box of 500', 'fixings', 4.20, 900);
INSERT INTO products (sku, name, category, price, stock) VALUES ('SCR-4x30', 'Screws 4x30, box of 200', 'fixings', 5.75, 620);
INSERT INTO products (sku, name, category, price) VALUES ('GLOVE-L', 'Work gloves, large', 'safety', 3.99);
INSERT INTO products (sku, name, price, stock) VALUES ('GIFT', 'Gift card', 0, NULL);
INSERT INTO orders (customer_id, ordered, status, total) VALUES (1, '2024-03-01', 'new', 0);
INSERT INTO orders (customer_id, ordered, status, total) VALUES (2, CURRENT_DATE, 'new', 0);
INSERT INTO orders (customer_id, ordered, shipped, status, total) VALUES (1, '2024-02-10', '2024-02-12', 'shipped', 129.00);
INSERT INTO order_lines VALUES (10001, 1, 1, 2, 12.90, 0);
INSERT INTO order_lines VALUES (10001, 2, 3, 5, 4.20, 0.1);
INSERT INTO order_lines (order_id, line_no, product_id, qty, price) VALUES (10002, 1, 2, 1, 24.50);
INSERT INTO order_lines (order_id, line_no, product_id, qty, price, discount) VALUES (10003, 1, 4, 10, 5.75, 0.05);
INSERT INTO employees (id, first_name, last_name, dept_id, salary, hired) VALUES (1, 'Ann', 'Hughes', 1, 4200, '2019-04-01');
INSERT INTO employees (id, first_name, last_name, dept_id, manager_id, salary, hired) VALUES (2, 'Bo', 'Lind', 1, 1, 3100, '2021-09-15');
INSERT INTO employees (id, first_name, last_name, dept_id, manager_id, salary) VALUES (3, 'Carla', 'Nunes', 2, 1, 2800);
INSERT INTO employees (id, last_name, dept_id) VALUES (4, 'Dunn', 3);
INSERT INTO suppliers (company, contact, country) VALUES ('Tool Import GmbH', 'Frau Weber', 'DE');
INSERT INTO suppliers (company, country) VALUES ('Fixings & Co', 'GB');
INSERT INTO supplies VALUES (1, 1, 7.10, 14);
INSERT INTO supplies VALUES (1, 2, 13.80, 21);
INSERT INTO supplies VALUES (2, 3, 2.05, 5);
INSERT INTO invoices PASSWORD 'ledger-2024' (order_id, issued, due, amount, paid) VALUES (10003, '2024-02-12 16:00:00', '2024-03-13', 129.00, FALSE);
INSERT INTO payments (invoice_id, received, amount, method) VALUES (1, NOW, 129.00, 'transfer');
INSERT INTO stock_moves (product_id, moved, delta, reason) VALUES (1, SYSDATE, -2, 'order 10001');
INSERT INTO stock_moves (product_id, moved, delta, reason) VALUES (3, SYSDATE, -5, 'order 10001');
INSERT INTO stock_moves (product_id, moved, delta, reason) VALUES (2, SYSDATE, 40, 'delivery');
INSERT INTO audit_log (happened, who, what) VALUES (SYSDATE, 'admin', 'price list updated');
INSERT INTO MEMORY scratch VALUES (1, 'one');
INSERT INTO MEMORY scratch (k, v) VALUES (2, 'two');
INSERT INTO MEMORY scratch SELECT id, name FROM customers WHERE country = 'DE';
INSERT INTO [order archive] (id, ordered, total, [year]) SELECT id, ordered, total, YEAR(ordered) FROM orders WHERE ordered < '2024-01-01';
INSERT INTO counters VALUES ('orders', 10003);
INSERT INTO counters (counter_name, n) VALUES ('invoices', LASTAUTOINC(invoices PASSWORD 'ledger-2024'));
INSERT INTO settings (setting, flag, big, at_time) VALUES ('nightly_backup', TRUE, 5000000000, '02:30:00');
INSERT INTO settings (setting, flag) VALUES ('maintenance', FALSE);
INSERT INTO orders (customer_id, ordered, status, total) SELECT id, CURRENT_DATE, 'draft', 0 FROM customers WHERE active = TRUE AND credit_limit > 0;
INSERT INTO stock_moves (product_id, moved, delta, reason) SELECT product_id, SYSDATE, 0 - qty, 'order ' || CAST(order_id AS STRING(10)) FROM order_lines WHERE order_id = 10003;
INSERT INTO audit_log (happened, who, what) VALUES (SYSDATE, 'import', 'Zeile 1: "Größe" übernommen');
INSERT INTO customers (name, country, created) VALUES ('Late Night Café', 'FR', TODATE('31.12.2023', 'DD.MM.YYYY'));
INSERT INTO payments (invoice_id, received, amount, method) VALUES (1, SYSDATE, -10.00, 'refund');
INSERT INTO products (sku, name, category, price, stock) VALUES ('TAPE-5', 'Measuring tape 5 m', 'tools', 7.45, 60);
INSERT INTO products (sku, name, category, price, stock) VALUES ('DRILL-18', 'Cordless drill 18 V', 'power tools', 89.00, 12);
INSERT INTO products (sku, name, category, price, stock) VALUES ('BIT-SET', 'Drill bit set, 19 pieces', 'power tools', 14.95, 44);
INSERT INTO order_lines VALUES (10002, 2, 5, 3, 3.99, 0);
INSERT INTO order_lines VALUES (10002, 3, 6, 1, 89.00, 0.15);

/* ---- Changes ---- */

UPDATE products SET price = price * 1.05 WHERE category = 'tools';
UPDATE products SET stock = stock - 2 WHERE id = 1;
UPDATE products SET stock = 0, discontinued = TRUE WHERE sku = 'GIFT';
UPDATE orders SET status = 'shipped', shipped = CURRENT_DATE WHERE id = 10001;
UPDATE orders SET total = 129.00 WHERE id = 10003 AND total = 0;
UPDATE customers SET email = LOWER(email) WHERE email IS NOT NULL;
UPDATE customers SET name = TRIM(name);
UPDATE customers SET active = FALSE WHERE created < '2020-01-01' OR email IS NULL;
UPDATE customers SET city = 'Köln' WHERE city IN ('Koeln', 'Cologne', 'Koln');
UPDATE customers SET notes = 'VIP' WHERE id IN (SELECT customer_id FROM orders WHERE total > 1000);
UPDATE employees SET salary = salary + 100 WHERE dept_id = 2;
UPDATE employees SET manager_id = NULL WHERE id = 1;
UPDATE employees SET salary = ROUND(salary * 1.03, 2) WHERE hired <= '2022-12-31' AND salary < 5000;
UPDATE employees SET dept_id = 4 WHERE last_name LIKE 'D%';
UPDATE invoices PASSWORD 'ledger-2024' SET paid = TRUE WHERE order_id = 10003;
UPDATE invoices PASSWORD 'ledger-2024' SET due = TODATE('2024-04-30', 'YYYY-MM-DD') WHERE paid = FALSE;
UPDATE MEMORY scratch SET v = UPPER(v) WHERE k BETWEEN 1 AND 10;
UPDATE order_lines SET discount = 0 WHERE discount IS NULL;
UPDATE order_lines SET price = (SELECT price FROM products WHERE products.id = order_lines.product_id) WHERE price IS NULL;
UPDATE stock_moves SET reason = 'correction' WHERE delta = 0 AND reason <> 'correction';
UPDATE counters SET n = n + 1 WHERE counter_name = 'orders';
UPDATE settings SET flag = FALSE WHERE setting = 'maintenance' AND flag = TRUE;
UPDATE settings SET at_time = '03:00:00', big = big * 2 WHERE setting = 'nightly_backup';
UPDATE departments SET budget = budget - 5000.25 WHERE title = 'IT';
UPDATE suppliers SET contact = 'Herr Becker' WHERE company LIKE 'Tool%' AND country = 'DE';
UPDATE supplies SET lead_days = lead_days + 7 WHERE supplier_id = 1;
UPDATE customers SET phone = '+44 113 496 0000' WHERE name = 'Acme Ltd';
UPDATE [order archive] SET [year] = YEAR(ordered) WHERE [year] IS NULL;
UPDATE products SET name = SUBSTRING(name FROM 1 FOR 40) WHERE LENGTH(name) > 40;
UPDATE orders SET status = CASE WHEN shipped IS NULL THEN 'open' ELSE 'closed' END;
UPDATE customers SET credit_limit = COALESCE(credit_limit, 500);
UPDATE products SET category = NULLIF(category, '');

DELETE FROM stock_moves WHERE moved < '2023-01-01';
DELETE FROM audit_log WHERE happened < SYSDATE - 365;
DELETE FROM MEMORY scratch;
DELETE FROM MEMORY scratch WHERE v IS NULL;
DELETE FROM order_lines WHERE qty <= 0;
DELETE FROM orders WHERE status = 'draft' AND total = 0;
DELETE FROM customers WHERE active = FALSE AND NOT EXISTS (SELECT id FROM orders WHERE orders.customer_id = customers.id);
DELETE FROM products WHERE id NOT IN (SELECT product_id FROM order_lines) AND stock = 0;
DELETE FROM invoices PASSWORD 'ledger-2024' WHERE paid = TRUE AND due < '2020-01-01';
DELETE FROM payments p WHERE p.amount = 0;
DELETE FROM settings WHERE setting LIKE 'tmp_%';
DELETE FROM counters WHERE counter_name NOT LIKE 'order%';
DELETE FROM [order archive] WHERE [year] < 2015;
DELETE FROM suppliers WHERE country IS NULL OR company = '';
DELETE FROM employees WHERE id = 4;

/* ---- Lists and lookups ---- */

SELECT * FROM customers;
SELECT * FROM customers WHERE country = 'DE';
SELECT id, name, email FROM customers WHERE active = TRUE ORDER BY name;
SELECT name, city FROM customers WHERE city IS NOT NULL ORDER BY city, name;
SELECT DISTINCT country FROM customers ORDER BY country;
SELECT DISTINCT category FROM products WHERE category IS NOT NULL;
SELECT TOP 10 * FROM products ORDER BY price DESC;
SELECT TOP 20, 41 id, name FROM customers ORDER BY id;
SELECT id, name FROM customers ORDER BY id LIMIT 20 OFFSET 40;
SELECT sku, name, price FROM products WHERE price BETWEEN 5 AND 25 ORDER BY price;
SELECT sku, name FROM products WHERE name LIKE '%saw%' OR name LIKE '%hammer%';
SELECT sku, name FROM products WHERE UPPER(name) LIKE 'DRILL%';
SELECT * FROM products WHERE category IN ('tools', 'power tools') AND stock > 0;
SELECT * FROM products WHERE category NOT IN ('safety');
SELECT * FROM orders WHERE shipped IS NULL AND status <> 'cancelled';
SELECT * FROM orders WHERE ordered >= '2024-01-01' AND ordered < '2024-04-01';
SELECT id, ordered FROM orders WHERE YEAR(ordered) = 2024 AND MONTH(ordered) BETWEEN 1 AND 3;
SELECT id, ordered FROM orders WHERE EXTRACT(YEAR FROM ordered) = 2023;
SELECT id, TOSTRING(ordered, 'DD.MM.YYYY') AS ordered_on FROM orders;
SELECT id, TOSTRING(ordered, 'YYYY-MM-DD') AS [date] FROM orders ORDER BY 2 DESC;
SELECT name, LENGTH(name) AS name_length FROM customers ORDER BY 2 DESC;
SELECT name, SUBSTRING(name FROM 1 FOR 3) AS short_name FROM customers;
SELECT name, POS('&', name) AS amp FROM customers WHERE POS('&', name) > 0;
SELECT name || ' (' || country || ')' AS label FROM customers;
SELECT first_name + ' ' + last_name AS full_name FROM employees ORDER BY last_name;
SELECT COALESCE(first_name, '?') || ' ' || last_name AS full_name FROM employees;
SELECT last_name, ISNULL(manager_id) AS top_level FROM employees;
SELECT last_name, ISNULL(salary, 0) AS pay FROM employees;
SELECT id, CASE status WHEN 'new' THEN 1 WHEN 'shipped' THEN 2 ELSE 9 END AS status_rank FROM orders ORDER BY 2;
SELECT id, CASE WHEN total >= 1000 THEN 'large' WHEN total >= 100 THEN 'medium' ELSE 'small' END AS size_class FROM orders;
SELECT id, CAST(total AS INTEGER) AS whole FROM orders;
SELECT id, CAST(ordered AS STRING(10)) AS ordered_text FROM orders;
SELECT id, ROUND(total, 1) AS rounded, TRUNC(total) AS truncated FROM orders;
SELECT id, ABS(delta) AS moved_qty, SIGN(delta) AS direction FROM stock_moves;
SELECT id, MOD(id, 2) AS odd FROM customers;
SELECT id, id % 10 AS bucket FROM customers;
SELECT id, POWER(2, 10) AS kib FROM products WHERE id = 1;
SELECT HEX(255) AS h FROM products WHERE id = 1;
SELECT SYSDATE AS now_is;
SELECT CURRENT_DATE AS today, CURRENT_TIME AS clock;
SELECT 1 + 2 * 3 AS seven;
SELECT 'KeloTable' AS product_name;
SELECT LASTAUTOINC(orders) AS last_order;
SELECT LASTAUTOINC(MEMORY scratch) AS last_scratch;
SELECT id, name FROM customers WHERE email IS NULL OR email = '';
SELECT * FROM customers WHERE NOT active = TRUE;
SELECT * FROM customers WHERE (active = TRUE) IS TRUE;
SELECT * FROM customers WHERE active = TRUE IS NOT FALSE AND country <> 'GB';
SELECT * FROM customers WHERE created IS UNKNOWN;
SELECT * FROM products WHERE NOT (price > 10 AND stock < 5);
SELECT * FROM products WHERE (price * stock) > 1000;
SELECT * FROM products WHERE price * stock > 1000 AND weight IS NOT NULL;
SELECT * FROM employees WHERE salary > 3000 && dept_id = 1;
SELECT * FROM employees WHERE hired BETWEEN '2019-01-01' AND '2020-12-31' ORDER BY hired;
SELECT * FROM employees WHERE last_name NOT BETWEEN 'A' AND 'F';
SELECT * FROM employees e WHERE e.manager_id IS NULL;
SELECT e.last_name FROM employees AS e WHERE e.salary >= 3000 ORDER BY e.salary DESC, e.last_name;
SELECT [order archive].id FROM [order archive] WHERE [year] = 2022;
SELECT a.id, a.total FROM [order archive] a ORDER BY a.total DESC LIMIT 5;
SELECT * FROM MEMORY scratch ORDER BY k;
SELECT k, v FROM MEMORY scratch AS s WHERE s.k > 1;
SELECT * FROM invoices PASSWORD 'ledger-2024' WHERE paid = FALSE ORDER BY due;
SELECT i.id, i.amount FROM invoices i PASSWORD 'ledger-2024' WHERE i.due < CURRENT_DATE;
SELECT id, name FROM customers WHERE name LIKE 'O''%';
SELECT [name], [email] FROM [customers] WHERE [country] = 'IE';
SELECT setting, flag FROM settings WHERE flag = TRUE;
SELECT counter_name, n FROM counters ORDER BY counter_name;
SELECT id, DAYNAME(ordered) AS weekday_name, MONTHNAME(ordered) AS month_name FROM orders;
SELECT id, QUARTER(ordered) AS q, WEEKDAY(ordered) AS wd, DAYOFWEEK(ordered) AS dow FROM orders;
SELECT id, HOUR(received) AS h, MINUTE(received) AS m, SECOND(received) AS s FROM payments;
SELECT id FROM orders WHERE DAY(ordered) = 1;
SELECT TOSTRING(SYSDATE, 'YYYY') AS this_year;

/* ---- Joins ---- */

SELECT o.id, c.name, o.total FROM orders o, customers c WHERE o.customer_id = c.id;
SELECT o.id, c.name, o.total FROM orders o INNER JOIN customers c ON o.customer_id = c.id;
SELECT o.id, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE c.country = 'GB' ORDER BY o.id;
SELECT c.name, o.id FROM customers c LEFT OUTER JOIN orders o ON o.customer_id = c.id ORDER BY c.name;
SELECT c.name, o.id FROM customers c LEFT JOIN orders o ON o.customer_id = c.id WHERE o.id IS NULL;
SELECT o.id, c.name FROM orders o RIGHT JOIN customers c ON o.customer_id = c.id;
SELECT o.id, c.name FROM orders o FULL OUTER JOIN customers c ON o.customer_id = c.id;
SELECT p.name, s.company FROM products p CROSS JOIN suppliers s;
SELECT * FROM order_lines NATURAL JOIN orders;
SELECT * FROM order_lines l JOIN products p ON l.product_id = p.id JOIN orders o ON l.order_id = o.id;
SELECT o.id, l.line_no, p.sku, l.qty, l.price FROM orders o JOIN order_lines l ON l.order_id = o.id JOIN products p ON p.id = l.product_id ORDER BY o.id, l.line_no;
SELECT o.id, p.name, l.qty * l.price * (1 - l.discount) AS line_total FROM orders o JOIN order_lines l ON l.order_id = o.id JOIN products p ON p.id = l.product_id;
SELECT e.last_name, m.last_name AS manager FROM employees e LEFT JOIN employees m ON e.manager_id = m.id;
SELECT e.last_name, d.title FROM employees e JOIN departments d ON d.id = e.dept_id WHERE d.budget > 100000;
SELECT e.last_name, d.title FROM departments d RIGHT OUTER JOIN employees e ON d.id = e.dept_id;
SELECT s.company, p.name, x.cost FROM supplies x JOIN suppliers s ON s.id = x.supplier_id JOIN products p ON p.id = x.product_id WHERE x.cost < p.price;
SELECT p.sku, m.delta FROM products p JOIN stock_moves m ON m.product_id = p.id AND m.delta < 0;
SELECT i.id, o.id, c.name FROM invoices i PASSWORD 'ledger-2024' JOIN orders o ON o.id = i.order_id JOIN customers c ON c.id = o.customer_id;
SELECT * FROM orders o JOIN (order_lines l JOIN products p ON p.id = l.product_id) ON l.order_id = o.id;
SELECT * FROM (orders o JOIN customers c ON c.id = o.customer_id) LEFT JOIN invoices i PASSWORD 'ledger-2024' ON i.order_id = o.id;
SELECT * FROM order_lines JOIN orders USING (id);
SELECT c.name, o.total FROM customers c INNER JOIN orders o ON c.id = o.customer_id AND o.total > 100 WHERE c.active = TRUE;
SELECT p.name FROM products p JOIN order_lines l ON l.product_id = p.id JOIN orders o ON o.id = l.order_id JOIN customers c ON c.id = o.customer_id WHERE c.country = 'DE';
SELECT d.title, e.last_name FROM departments d, employees e WHERE e.dept_id = d.id AND e.salary > 3000;
SELECT a.name, b.name FROM customers a, customers b WHERE a.city = b.city AND a.id < b.id;
SELECT c.name AS customer, o.id AS order_no, o.ordered FROM customers c JOIN orders o ON o.customer_id = c.id ORDER BY c.name, o.ordered DESC;

/* ---- Grouping and reports ---- */

SELECT COUNT(*) AS customer_count FROM customers;
SELECT COUNT(email) AS with_email FROM customers;
SELECT COUNT(DISTINCT country) AS countries FROM customers;
SELECT country, COUNT(*) AS n FROM customers GROUP BY country;
SELECT country, COUNT(*) AS n FROM customers GROUP BY country ORDER BY n DESC;
SELECT country, COUNT(*) AS n FROM customers GROUP BY country HAVING COUNT(*) > 1 ORDER BY 2 DESC;
SELECT category, MIN(price) AS cheapest, MAX(price) AS dearest, AVG(price) AS mean_price FROM products GROUP BY category;
SELECT category, SUM(stock) AS units, SUM(stock * price) AS stock_value FROM products GROUP BY category ORDER BY stock_value DESC;
SELECT category, COUNT(*) FROM products GROUP BY category ORDER BY COUNT(*) DESC;
SELECT customer_id, SUM(total) AS revenue FROM orders GROUP BY customer_id HAVING SUM(total) > 500;
SELECT c.name, SUM(o.total) AS revenue FROM customers c JOIN orders o ON o.customer_id = c.id GROUP BY c.name ORDER BY revenue DESC;
SELECT c.country, COUNT(o.id) AS orders_placed, SUM(o.total) AS revenue FROM customers c LEFT JOIN orders o ON o.customer_id = c.id GROUP BY c.country;
SELECT o.id, SUM(l.qty * l.price) AS order_total FROM orders o JOIN order_lines l ON l.order_id = o.id GROUP BY o.id HAVING SUM(l.qty * l.price) <> 0;
SELECT p.sku, SUM(l.qty) AS sold FROM products p JOIN order_lines l ON l.product_id = p.id GROUP BY p.sku ORDER BY sold DESC LIMIT 10;
SELECT TOP 5 p.name, SUM(l.qty) AS sold FROM products p JOIN order_lines l ON l.product_id = p.id GROUP BY p.name ORDER BY sold DESC;
SELECT d.title, COUNT(e.id) AS staff, AVG(e.salary) AS mean_salary FROM departments d LEFT JOIN employees e ON e.dept_id = d.id GROUP BY d.title;
SELECT dept_id, MAX(salary) - MIN(salary) AS spread FROM employees GROUP BY dept_id;
SELECT dept_id, SUM(salary) AS payroll FROM employees WHERE salary IS NOT NULL GROUP BY dept_id HAVING SUM(salary) > 5000 ORDER BY payroll DESC;
SELECT status, COUNT(*) AS n, SUM(total) AS amount FROM orders GROUP BY status;
SELECT status, COUNT(*) FROM orders WHERE ordered >= '2024-01-01' GROUP BY status HAVING COUNT(*) >= 1;
SELECT customer_id, MIN(ordered) AS first_order, MAX(ordered) AS last_order FROM orders GROUP BY customer_id;
SELECT product_id, SUM(delta) AS on_hand FROM stock_moves GROUP BY product_id HAVING SUM(delta) < 10;
SELECT reason, COUNT(*) AS moves FROM stock_moves GROUP BY reason ORDER BY 2 DESC, 1;
SELECT method, SUM(amount) AS received FROM payments GROUP BY method;
SELECT who, COUNT(*) AS entries FROM audit_log GROUP BY who ORDER BY entries DESC;
SELECT s.company, COUNT(x.product_id) AS items, AVG(x.lead_days) AS mean_lead FROM suppliers s JOIN supplies x ON x.supplier_id = s.id GROUP BY s.company;
SELECT category, COUNT(DISTINCT name) AS name_count FROM products GROUP BY category;
SELECT SUM(DISTINCT price) AS distinct_prices FROM products;
SELECT AVG(total) AS mean_order, MAX(total) AS biggest FROM orders WHERE status = 'shipped';
SELECT COUNT(*) AS late FROM invoices PASSWORD 'ledger-2024' WHERE paid = FALSE AND due < CURRENT_DATE;
SELECT country, city, COUNT(*) AS n FROM customers GROUP BY country, city ORDER BY country, city;
SELECT c.country, c.city, COUNT(*) FROM customers c GROUP BY c.country, c.city HAVING COUNT(*) > 1;
SELECT l.order_id, COUNT(*) AS lines, SUM(l.qty) AS units FROM order_lines l GROUP BY l.order_id ORDER BY 3 DESC;
SELECT dept_id, COUNT(*) AS n INTO MEMORY dept_counts FROM employees GROUP BY dept_id;
SELECT id, name, email INTO MEMORY mailing FROM customers WHERE email IS NOT NULL AND active = TRUE;
SELECT * INTO backup_orders FROM orders;
SELECT o.id, c.name, o.total INTO MEMORY report_2024 FROM orders o JOIN customers c ON c.id = o.customer_id WHERE YEAR(o.ordered) = 2024;

/* ---- Sub-queries ---- */

SELECT name FROM customers WHERE id IN (SELECT customer_id FROM orders WHERE total > 100);
SELECT name FROM customers WHERE id NOT IN (SELECT customer_id FROM orders);
SELECT name FROM customers c WHERE EXISTS (SELECT id FROM orders o WHERE o.customer_id = c.id AND o.status = 'new');
SELECT name FROM customers c WHERE NOT EXISTS (SELECT id FROM orders o WHERE o.customer_id = c.id);
SELECT sku, price FROM products WHERE price > (SELECT AVG(price) FROM products);
SELECT sku, price, price - (SELECT AVG(price) FROM products) AS above_mean FROM products;
SELECT id, total FROM orders WHERE total = (SELECT MAX(total) FROM orders);
SELECT last_name FROM employees WHERE salary >= (SELECT AVG(salary) FROM employees WHERE dept_id = 1);
SELECT p.name FROM products p WHERE p.id IN (SELECT product_id FROM supplies WHERE cost < 5);
SELECT company FROM suppliers WHERE id IN (SELECT supplier_id FROM supplies WHERE product_id IN (SELECT id FROM products WHERE category = 'tools'));
SELECT name FROM customers WHERE country IN (SELECT country FROM suppliers);
SELECT id FROM orders WHERE customer_id IN (SELECT id FROM customers WHERE name LIKE 'A%' OR name LIKE 'O''%');

/* ---- Set operations ---- */

SELECT name FROM customers UNION SELECT company FROM suppliers;
SELECT name FROM customers UNION ALL SELECT company FROM suppliers ORDER BY 1;
SELECT country FROM customers INTERSECT SELECT country FROM suppliers;
SELECT country FROM customers EXCEPT SELECT country FROM suppliers;
SELECT country FROM customers MINUS SELECT country FROM suppliers;
SELECT id, name FROM customers WHERE country = 'DE' UNION SELECT id, name FROM customers WHERE country = 'AT' UNION SELECT id, name FROM customers WHERE country = 'CH';
SELECT city FROM customers UNION SELECT company FROM suppliers INTERSECT SELECT name FROM customers;
(SELECT city FROM customers UNION SELECT company FROM suppliers) INTERSECT SELECT name FROM customers;
SELECT id, total FROM orders UNION CORRESPONDING SELECT id, total FROM [order archive];
SELECT id, total FROM orders UNION ALL CORRESPONDING BY (id, total) SELECT id, total FROM [order archive];
SELECT product_id FROM order_lines INTERSECT ALL SELECT product_id FROM stock_moves;
SELECT 'customer' AS kind, name FROM customers UNION SELECT 'supplier', company FROM suppliers;
SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3;
SELECT id FROM orders WHERE status = 'new' EXCEPT SELECT order_id FROM invoices PASSWORD 'ledger-2024';

/* ---- Clean-up ---- */

DROP INDEX products.by_category;
DROP INDEX MEMORY scratch.by_key;
DROP INDEX invoices.by_due PASSWORD 'ledger-2025';
DROP TABLE MEMORY scratch;
DROP TABLE MEMORY dept_counts;
DROP TABLE MEMORY mailing;
DROP TABLE MEMORY report_2024;
DROP TABLE backup_orders;
DROP TABLE [order archive];
DROP TABLE audit_log
